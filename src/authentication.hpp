#pragma once
// The user authentication phase of one connection: the requests before login, one PAM transaction at a
// time (run by the broker) with the requests that arrive meanwhile left unread, the counts of failed
// attempts and of requests, and the authentication records. As in OpenSSH, each method has a file of
// its own beside the phases they share (authentication.cpp): auth_password.cpp for "password" and
// "keyboard-interactive", auth_publickey.cpp for "publickey".

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine_log.hpp"
#include "common/fd.hpp"
#include "offered_key.hpp"
#include "login_target.hpp"
#include "pam/pam_broker.hpp"

namespace orxd {

struct ConnectionState;
using MessagePtr = CPtr<ssh_message_struct, ssh_message_free>;

// A successful attempt whose success has not been sent yet. The connection puts its session handling
// in place first, so that a channel the client opens right after the success is seen by it and not by
// the authentication queue, and then calls accept().
class Login {
public:
    Login(MessagePtr request, std::deque<MessagePtr> early) : request_(std::move(request)), early_(std::move(early)) {}
    // Sends the success, then answers the requests the client sent before it saw it as the engine would.
    void accept();

private:
    MessagePtr request_;
    std::deque<MessagePtr> early_;
};

class Authentication {
public:
    struct Pending {};
    struct Disconnect {};
    using Step = std::variant<Pending, Disconnect, Login>;

    Authentication(ConnectionState& connection, ssh_session ssh, ssh_event event, const PamBroker& pam);
    ~Authentication();
    Authentication(const Authentication&) = delete;
    Authentication& operator=(const Authentication&) = delete;

    // Handles what has arrived: the outcome of the running transaction, then the client's requests.
    Step step();
    // A transaction's outcome waits to be handled: the loop must not sleep first.
    bool ready() const noexcept { return pam_done_; }
    // PAM is deciding an attempt: nothing more is read from the client until it has, or until it asks
    // the client something.
    bool waiting_for_pam() const noexcept { return attempt_ != nullptr && !attempt_->asking_client; }
    // The transaction under way, if any, handed over as the connection ends: it ends with the connection.
    std::optional<PamTransaction> abandon();

private:
    // One PAM transaction under way, with what the records need once it ends.
    struct Attempt {
        MessagePtr message;
        std::string method;
        std::string user_name;
        LoginTarget target;
        PamTransaction request;
        std::optional<OfferedKey> key = std::nullopt;  // set for the "publickey" method
        bool key_login = false;                        // a signed request, not a query
        // keyboard-interactive: PAM's prompt went to the client, and the transaction waits for the answer
        bool asking_client = false;
        bool ended_while_asking = false;  // the transaction's process went before the answer came
    };

    static constexpr int kMaxAuthAttempts = 10;
    // Requests already read when PAM accepts an attempt are answered after the success; a client has no
    // reason to send more than a few before it sees the answer, so a longer backlog is treated like too
    // many attempts.
    static constexpr std::size_t kMaxDeferredMessages = kMaxAuthAttempts;

    // ---- the shared phases (authentication.cpp)
    void handle_messages();
    std::deque<MessagePtr> take_early_messages();
    bool count(ssh_message message);
    bool count_request();
    void handle_message(MessagePtr message);
    void handle_auth(MessagePtr message);
    void send_banner();
    void watch(std::unique_ptr<Attempt> attempt);
    Step finish_pam();
    Step accept(std::unique_ptr<Attempt> attempt, PamOutcome outcome, const std::string& record);
    Step refuse(std::unique_ptr<Attempt> attempt, const std::string& record);
    void reject(MessagePtr message);
    void stop_watching();
    void end_connection(const char* record, const char* reason);

    static int on_pam_input(socket_t fd, int revents, void* userdata) noexcept;
    void on_pam_input();

    // ---- the password methods (auth_password.cpp)
    void handle_password(MessagePtr message);
    void handle_keyboard_interactive(MessagePtr message);
    void send_password_challenge(ssh_message message);
    void start_pam(MessagePtr message, std::string method, std::string user_name, std::string_view password);
    Step finish_password(std::unique_ptr<Attempt> attempt);
    void relay_prompt(const RelayedPrompt& prompt);
    void answer_prompt(MessagePtr message);

    // ---- the "publickey" method (auth_publickey.cpp): a query is answered (the key is or is not one the
    // account accepts) and costs no attempt; a request with a verified signature is a login attempt.
    void handle_publickey(MessagePtr message);
    bool counts_as_new_offer(const OfferedKey& key);
    void refuse_key_request(MessagePtr message, bool signed_request, const OfferedKey* key);
    Step finish_key(std::unique_ptr<Attempt> attempt);
    void log_key_notes(const std::vector<std::string>& notes);
    void answer_dropped(std::vector<DroppedKeyRequests::Dropped> dropped, ssh_message next);
    void refuse_dropped(const DroppedKeyRequests::Dropped& dropped);

    ConnectionState& connection_;
    ssh_session ssh_;
    ssh_event event_;
    const PamBroker& pam_;
    std::unique_ptr<Attempt> attempt_;
    // keyboard-interactive's response carries no user name: the one from its request is kept for it.
    std::string interactive_user_;
    // The "publickey" method's own.
    int key_offers_ = 0;
    std::string answered_key_;            // the blob of the key last answered with "key accepted"
    std::set<std::string> logged_notes_;  // each note about the keys file once per connection
    DroppedKeyRequests dropped_;
    // An authentication request already answered with a failure, kept to answer a request the engine
    // dropped (DroppedKeyRequests): answering a failure needs a request, and the dropped one is gone.
    MessagePtr spare_;
    int failures_ = 0;
    int requests_ = 0;
    bool banner_sent_ = false;
    bool pam_done_ = false;
    bool disconnect_ = false;
};

}  // namespace orxd
