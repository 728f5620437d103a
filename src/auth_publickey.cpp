// The "publickey" method: a query is answered (the key is or is not one the account accepts) and costs
// no attempt; a request with a signature the engine has verified is a login attempt that a PAM
// transaction decides, and so is, as a failure, a request the engine dropped for its signature; one whose
// key the engine could not read is refused like a query. The
// shared phases (the transaction's watch, the success and the refusal) are in authentication.cpp.

#include <libssh/libssh.h>
#include <libssh/server.h>

#include "audit_record.hpp"
#include "authentication.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "connection_state.hpp"
#include "login_target.hpp"
#include "pam/certificate_check.hpp"
#include "syslog.hpp"

namespace orxd {

namespace {

// Keys a client may offer on one connection: an agent holding many keys must not make the daemon read
// the account's file, and check signatures, without end. After the last one the method is no longer
// listed, and the password methods remain.
constexpr int kMaxKeyOffers = 10;
constexpr int kMethodsWithoutKeys = SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE;

audit_record::KeyName key_name(const OfferedKey& key)
{
    return {key.type, key.fingerprint};
}

}  // namespace

// Every query is an offer; a signed request is one too unless it follows the query answered for its key
// (OpenSSH asks first, then signs; other clients sign at once).
bool Authentication::counts_as_new_offer(const OfferedKey& key)
{
    return key.blob != answered_key_;
}

void Authentication::handle_publickey(MessagePtr message)
{
    ssh_message m = message.get();
    // The engine queues a request only without a signature or with one it has verified.
    const bool signed_request = ssh_message_auth_publickey_state(m) == SSH_PUBLICKEY_STATE_VALID;
    auto key = offered_key(m);
    if (!key) {
        refuse_key_request(std::move(message), signed_request, nullptr);
        return;
    }
    if (!signed_request || counts_as_new_offer(*key)) {
        if (key_offers_ >= kMaxKeyOffers) {
            refuse_key_request(std::move(message), signed_request, &*key);
            return;
        }
        if (++key_offers_ == kMaxKeyOffers) ssh_set_auth_methods(ssh_, kMethodsWithoutKeys);
    }
    std::string user_name = user_name_text(ssh_message_auth_user(m));
    if (!key->refusal.empty()) {
        log::info(log::kMain, "Key {} {} of user {} from {} refused: {}", key->type, key->fingerprint,
                  escape_controls(user_name), connection_.peer, key->refusal);
        refuse_key_request(std::move(message), signed_request, &*key);
        return;
    }
    LoginTarget target = split_login(user_name);
    // from= knows no interface scope: the address alone.
    const std::string address = connection_.remote_host.substr(0, connection_.remote_host.find('%'));
    auto request =
        pam_.begin_key(target.account, connection_.remote_host, KeyOffer{key->blob, address}, signed_request);
    if (!request) {
        log::error(log::kMain, "Failed to initialize PAM context: {}", request.error().describe());
        disconnect_ = true;
        return;
    }
    watch(std::make_unique<Attempt>(Attempt{std::move(message), "publickey", std::move(user_name), std::move(target),
                                            std::move(*request), std::move(key), signed_request}));
}

// A query that is refused costs nothing; a signed request that is refused is a failed attempt, with
// its record.
void Authentication::refuse_key_request(MessagePtr message, bool signed_request, const OfferedKey* key)
{
    if (!signed_request) {
        ssh_message_reply_default(message.get());
        spare_ = std::move(message);
        return;
    }
    const std::string user_name = user_name_text(ssh_message_auth_user(message.get()));
    std::optional<audit_record::KeyName> name;
    if (key != nullptr) name = key_name(*key);
    const std::string record = audit_record::failed_key(user_name, connection_.peer, name ? &*name : nullptr);
    log::error(log::kMain, "{}", record);
    syslog_write(Severity::error, record);
    connection_.disconnect_record = audit_record::disconnected_invalid_user(user_name, connection_.peer);
    reject(std::move(message));
}

void Authentication::log_key_notes(const std::vector<std::string>& notes)
{
    for (const auto& note : notes) {
        if (!logged_notes_.insert(note).second) continue;
        log::warn(log::kMain, "authorized_keys: {}", escape_controls(note));
    }
}

Authentication::Step Authentication::finish_key(std::unique_ptr<Attempt> attempt)
{
    std::optional<KeyReply> reply = attempt->request.key_outcome();
    if (reply) log_key_notes(reply->notes);
    if (!attempt->key_login) {
        if (reply && reply->accepted) {
            answered_key_ = attempt->key->blob;
            ssh_message_auth_reply_pk_ok_simple(attempt->message.get());
        } else {
            ssh_message_reply_default(attempt->message.get());
        }
        spare_ = std::move(attempt->message);
        return Pending{};
    }
    const std::string& peer = connection_.peer;
    const audit_record::KeyName key = key_name(*attempt->key);
    if (reply && !reply->accepted) {
        const std::string record = audit_record::failed_key(attempt->user_name, peer, &key);
        return refuse(std::move(attempt), record);
    }
    // An accepted key's PAM steps, or a transaction that ended without a whole reply (PAM_ABORT).
    PamOutcome outcome = reply && reply->pam ? std::move(*reply->pam) : attempt->request.outcome();
    if (!outcome && outcome.error().abandoned) {
        log::error(log::kMain, "Failed to initialize PAM context: {}", pam_reason(outcome.error()));
        disconnect_ = true;
        return Disconnect{};
    }
    if (!outcome) {
        const std::string record = audit_record::pam_error(pam_reason(outcome.error()), attempt->user_name, peer);
        return refuse(std::move(attempt), record);
    }
    const std::optional<Certificate>& certificate = attempt->key->certificate;
    const std::string record =
        certificate ? audit_record::accepted_certificate(attempt->user_name, peer, certificate_record(*certificate))
                    : audit_record::accepted_key(attempt->user_name, peer, key);
    return accept(std::move(attempt), std::move(outcome), record);
}

// Answers the requests the engine dropped, in order, each with a failure: `next`, the request taken
// after them, serves to answer them when there is one (answering needs a request of the connection).
// A request dropped for its signature is a failed attempt like any other refused key, with its record;
// one whose key could not be read is refused like a query, and costs a request of the budget.
void Authentication::answer_dropped(std::vector<DroppedKeyRequests::Dropped> dropped, ssh_message next)
{
    for (const auto& request : dropped) {
        if (disconnect_) return;
        refuse_dropped(request);
        ssh_message answer = next != nullptr ? next : spare_.get();
        if (answer == nullptr) {
            // A client whose very first request is one the engine dropped: there is no way to answer it,
            // and it would wait for the grace time.
            log::debug(log::kMain, "A request the engine dropped from {} cannot be answered: closing",
                       connection_.peer);
            disconnect_ = true;
            return;
        }
        ssh_message_reply_default(answer);
    }
}

void Authentication::refuse_dropped(const DroppedKeyRequests::Dropped& dropped)
{
    const std::string user_name = lossy_utf8(dropped.user);
    if (dropped.why == DroppedKeyRequests::Why::unread_key) {
        log::info(log::kMain, "A publickey request of user {} from {} refused: its key could not be read",
                  escape_controls(user_name), connection_.peer);
        count_request();
        return;
    }
    const std::string record = audit_record::bad_signature(user_name, connection_.peer);
    log::error(log::kMain, "{}", record);
    syslog_write(Severity::error, record);
    connection_.disconnect_record = audit_record::disconnected_invalid_user(user_name, connection_.peer);
    if (++failures_ >= kMaxAuthAttempts) disconnect_ = true;
}

}  // namespace orxd
