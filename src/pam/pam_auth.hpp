#pragma once
// One complete PAM transaction per login attempt: start, authenticate, check the account, open and close
// the session, and keep only the PAM environment. Nothing of PAM outlives pam_login().

#include <security/pam_appl.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace orxd {

inline constexpr const char* kPamService = "tamber-like-sshd";

// The list from pam_getenvlist ("NAME=VALUE" entries in PAM's order). PAM hands over the strings and the
// array; both go back through free().
class PamEnv {
public:
    PamEnv() noexcept = default;
    explicit PamEnv(char** list) noexcept;
    PamEnv(const PamEnv&) = delete;
    PamEnv& operator=(const PamEnv&) = delete;
    PamEnv(PamEnv&& other) noexcept;
    PamEnv& operator=(PamEnv&& other) noexcept;
    ~PamEnv();

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::string_view operator[](std::size_t i) const noexcept { return list_[i]; }
    std::vector<std::string> to_vector() const;

private:
    void reset() noexcept;

    char** list_ = nullptr;
    std::size_t size_ = 0;
};

struct PamError {
    int code = 0;         // mapped with map_pam_code
    std::string message;  // pam_strerror's text for code; empty when it had none usable
    // Set when the transaction could not run at all (pam_start failed or gave no handle, or
    // pam_getenvlist gave nothing): the caller drops the connection instead of rejecting.
    bool abandoned = false;
};

// A prompt of the modules that only the client can answer, as it travels to the client: PAM's text, its
// echo flag, and the modules' informational and error texts since the last prompt, one per line.
struct RelayedPrompt {
    std::string text;
    bool echo = false;
    std::string instruction;

    bool operator==(const RelayedPrompt&) const = default;
};

// At most this many prompts of one transaction reach the client, and no answer is longer than this.
inline constexpr int kMaxPromptRounds = 10;
inline constexpr std::size_t kMaxPromptAnswer = 1024;

// Asks the client: its answer, or nullopt when there is none (the client went, or refused).
using PromptRelay = std::function<std::optional<std::string>(const RelayedPrompt&)>;

// Which steps a login runs. A key login has already proved who the client is (the key's signature),
// so PAM is asked about the account and the session only; its transaction is started for the account
// by name, and a module that prompts during it gets no answer.
enum class PamSteps { all, after_key };

// What a transaction that succeeded leaves: its environment, and the user PAM settled on (PAM_USER
// once the session was open), which a module may have changed from the name the client gave.
struct PamLoggedIn {
    PamEnv env;
    std::string user;
};

// Blocking, and free to be changed by the modules it loads: the daemon runs it in a process of its own
// (pam_broker.hpp). Holds no state outside its own frame. The modules find PAM_RHOST set to
// `remote_host` (left unset when it is empty) and PAM_TTY set to "ssh", as sshd sets them.
// With a `relay`, the modules' further prompts reach the client, and an expired password is changed
// (pam_chauthtok) before the login goes on; without one, an expired password fails the login with
// PAM_NEW_AUTHTOK_REQD.
tl::expected<PamLoggedIn, PamError> pam_login(std::string account, std::string password,
                                              const std::string& remote_host = {}, PamSteps steps = PamSteps::all,
                                              PromptRelay relay = {});

// Codes that PAM documents as results of the calls made here pass unchanged; anything else that is not
// success is reported as PAM_ABORT.
int map_pam_code(int raw) noexcept;

// The text that names a PAM failure in audit records: the message, or "<code>" when PAM gave none.
std::string pam_reason(const PamError& error);

// What pam_strerror returned, as a message: empty when it returned nothing or bytes that are not UTF-8.
std::string pam_error_text(const char* text);

// Application data of the conversation function for one transaction. The first echo-off prompt is
// answered with the password the client gave, an echo-on prompt before it with the account (the
// modules' question for the user name); every later prompt goes to the client through `relay`, and
// without one it fails the conversation: only keyboard-interactive can ask the client again.
struct PasswordConversation {
    std::string account;
    std::string password;
    std::vector<std::pair<bool, std::string>> messages;  // (is error, text) sent by the modules
    bool answers_prompts = true;                         // false: a key login, with no secret to give
    PromptRelay relay = {};
    bool password_given = false;
    int rounds = 0;
    std::size_t messages_shown = 0;  // how many of `messages` went to the client with a prompt
};

// The conversation function handed to pam_start; appdata is a PasswordConversation.
extern "C" int password_conversation(int count, const struct pam_message** messages,
                                     struct pam_response** responses, void* appdata) noexcept;

}  // namespace orxd
