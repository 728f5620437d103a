#include "pam/pam_auth.hpp"

#include "common/text.hpp"

#include <security/pam_appl.h>
#include <utf8proc.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace orxd {

namespace {

// A response array larger than this could overflow calloc's size computation on some platforms;
// OpenSSH and Linux-PAM's own converse use the same limit.
constexpr int kMaxMessages = 1 << 28;

PamError describe(pam_handle_t* handle, int raw, bool abandoned)
{
    const int code = map_pam_code(raw);
    return PamError{code, pam_error_text(pam_strerror(handle, code)), abandoned};
}

// What PAM_TTY names for a login without a terminal of its own yet; sshd gives the same, and pam_access
// and pam_time rules for SSH logins are written against it.
constexpr const char* kPamTty = "ssh";

// Owns the handle and remembers the raw result of every call made on it, clean-up calls included:
// pam_end must receive the last one, and modules act on it in their data clean-ups.
class PamHandle {
public:
    // Every kind of login starts here, so the modules learn where the client is before the first of them
    // runs. `user` is null for a login whose modules ask for the name.
    static tl::expected<PamHandle, PamError> start(const pam_conv& conversation, const char* user,
                                                   const std::string& remote_host)
    {
        pam_handle_t* handle = nullptr;
        const int status = pam_start(kPamService, user, &conversation, &handle);
        if (status != PAM_SUCCESS) {
            // A failed pam_start has already released whatever it built.
            return tl::unexpected(describe(nullptr, status, true));
        }
        if (handle == nullptr) {
            return tl::unexpected(describe(nullptr, PAM_SYSTEM_ERR, true));
        }
        PamHandle transaction(handle);
        if (const int set = transaction.describe_client(remote_host); set != PAM_SUCCESS) {
            return transaction.failure(set, true);
        }
        return transaction;
    }

    PamHandle(const PamHandle&) = delete;
    PamHandle& operator=(const PamHandle&) = delete;
    PamHandle(PamHandle&& other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)), last_status_(other.last_status_)
    {
    }
    PamHandle& operator=(PamHandle&&) = delete;
    ~PamHandle()
    {
        if (handle_ != nullptr) {
            pam_end(handle_, last_status_);
        }
    }

    int authenticate() noexcept { return record(pam_authenticate(handle_, 0)); }
    int check_account() noexcept { return record(pam_acct_mgmt(handle_, 0)); }
    int change_expired_password() noexcept { return record(pam_chauthtok(handle_, PAM_CHANGE_EXPIRED_AUTHTOK)); }
    int setcred(int flags) noexcept { return record(pam_setcred(handle_, flags)); }
    int open_session() noexcept { return record(pam_open_session(handle_, 0)); }
    int close_session() noexcept { return record(pam_close_session(handle_, 0)); }
    char** getenvlist() noexcept { return pam_getenvlist(handle_); }
    // PAM_USER as the modules left it; empty when none is set.
    std::string user() const
    {
        const void* item = nullptr;
        if (pam_get_item(handle_, PAM_USER, &item) != PAM_SUCCESS || item == nullptr) return {};
        return static_cast<const char*>(item);
    }

    tl::unexpected<PamError> failure(int raw, bool abandoned = false) const
    {
        return tl::unexpected(describe(handle_, raw, abandoned));
    }

private:
    explicit PamHandle(pam_handle_t* handle) noexcept : handle_(handle) {}

    int describe_client(const std::string& remote_host) noexcept
    {
        int status = PAM_SUCCESS;
        if (!remote_host.empty()) status = record(pam_set_item(handle_, PAM_RHOST, remote_host.c_str()));
        if (status == PAM_SUCCESS) status = record(pam_set_item(handle_, PAM_TTY, kPamTty));
        return status;
    }

    int record(int status) noexcept
    {
        last_status_ = status;
        return status;
    }

    pam_handle_t* handle_;
    int last_status_ = PAM_SUCCESS;
};

int copy_answer(const char* text, std::size_t size, pam_response& out) noexcept
{
    // PAM takes answers as C strings: one with a NUL inside would silently lose its tail.
    if (std::memchr(text, '\0', size) != nullptr) {
        return PAM_CONV_ERR;
    }
    out.resp = strdup(text);
    out.resp_retcode = 0;
    return out.resp != nullptr ? PAM_SUCCESS : PAM_BUF_ERR;
}

int copy_answer(const std::string& text, pam_response& out) noexcept
{
    return copy_answer(text.c_str(), text.size(), out);
}

int remember(PasswordConversation& conversation, bool is_error, const char* text) noexcept
{
    try {
        conversation.messages.emplace_back(is_error, text != nullptr ? text : "");
    } catch (...) {
        return PAM_BUF_ERR;
    }
    return PAM_SUCCESS;
}

std::string instruction_since_last_round(PasswordConversation& conversation)
{
    std::string instruction;
    for (; conversation.messages_shown < conversation.messages.size(); ++conversation.messages_shown) {
        if (!instruction.empty()) instruction += '\n';
        instruction += conversation.messages[conversation.messages_shown].second;
    }
    return instruction;
}

int relay(PasswordConversation& conversation, const pam_message& message, pam_response& out) noexcept
{
    if (!conversation.relay || conversation.rounds >= kMaxPromptRounds) return PAM_CONV_ERR;
    ++conversation.rounds;
    try {
        RelayedPrompt prompt{message.msg != nullptr ? message.msg : "", message.msg_style == PAM_PROMPT_ECHO_ON,
                             instruction_since_last_round(conversation)};
        std::optional<std::string> answer = conversation.relay(prompt);
        if (!answer || answer->size() > kMaxPromptAnswer) return PAM_CONV_ERR;
        const int status = copy_answer(*answer, out);
        explicit_bzero(answer->data(), answer->size());
        return status;
    } catch (...) {
        return PAM_BUF_ERR;
    }
}

// By style only: prompt texts differ between modules and languages, and matching them is guesswork.
int answer(PasswordConversation& conversation, const pam_message* message, pam_response& out) noexcept
{
    if (message == nullptr) {
        return PAM_CONV_ERR;
    }
    const bool prompt = message->msg_style == PAM_PROMPT_ECHO_OFF || message->msg_style == PAM_PROMPT_ECHO_ON ||
                        message->msg_style == PAM_RADIO_TYPE;
    if (prompt && !conversation.answers_prompts) return PAM_CONV_ERR;
    switch (message->msg_style) {
    case PAM_PROMPT_ECHO_OFF:
        if (conversation.password_given) return relay(conversation, *message, out);
        conversation.password_given = true;
        return copy_answer(conversation.password, out);
    case PAM_PROMPT_ECHO_ON:
        if (conversation.password_given) return relay(conversation, *message, out);
        return copy_answer(conversation.account, out);
    case PAM_ERROR_MSG:
        return remember(conversation, true, message->msg);
    case PAM_TEXT_INFO:
        return remember(conversation, false, message->msg);
    case PAM_RADIO_TYPE:
        return copy_answer("no", 2, out);
    default:
        return PAM_CONV_ERR;
    }
}

// Answers that never reach PAM are wiped before they are freed: some of them are the password.
void discard(pam_response* responses, int count) noexcept
{
    for (int i = 0; i < count; ++i) {
        if (char* text = responses[i].resp; text != nullptr) {
            explicit_bzero(text, std::strlen(text));
            std::free(text);
        }
    }
    std::free(responses);
}

// An expired password is changed where the client can be asked for the new one, as sshd does.
int check_account(PamHandle& pam, const PasswordConversation& conversation) noexcept
{
    const int status = pam.check_account();
    if (status != PAM_NEW_AUTHTOK_REQD || !conversation.relay) return status;
    return pam.change_expired_password();
}

}  // namespace

PamEnv::PamEnv(char** list) noexcept : list_(list)
{
    if (list_ != nullptr) {
        while (list_[size_] != nullptr) {
            ++size_;
        }
    }
}

PamEnv::PamEnv(PamEnv&& other) noexcept
    : list_(std::exchange(other.list_, nullptr)), size_(std::exchange(other.size_, 0))
{
}

PamEnv& PamEnv::operator=(PamEnv&& other) noexcept
{
    if (this != &other) {
        reset();
        list_ = std::exchange(other.list_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

PamEnv::~PamEnv() { reset(); }

void PamEnv::reset() noexcept
{
    if (list_ == nullptr) {
        return;
    }
    for (std::size_t i = 0; i < size_; ++i) {
        std::free(list_[i]);
    }
    std::free(list_);
    list_ = nullptr;
    size_ = 0;
}

std::vector<std::string> PamEnv::to_vector() const
{
    return {list_, list_ + size_};
}

int map_pam_code(int raw) noexcept
{
    const bool documented = (raw >= 0 && raw <= 17) || (raw >= 19 && raw <= 23) || (raw >= 26 && raw <= 31);
    return documented ? raw : PAM_ABORT;
}

std::string pam_reason(const PamError& error)
{
    return error.message.empty() ? "<" + std::to_string(error.code) + ">" : error.message;
}

std::string pam_error_text(const char* text)
{
    return text != nullptr && is_valid_utf8(text) ? std::string(text) : std::string();
}

extern "C" int password_conversation(int count, const pam_message** messages, pam_response** responses,
                                     void* appdata) noexcept
{
    if (count < 1 || count >= kMaxMessages || messages == nullptr || responses == nullptr || appdata == nullptr) {
        return PAM_BUF_ERR;
    }
    auto& conversation = *static_cast<PasswordConversation*>(appdata);
    auto* answers = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (answers == nullptr) {
        return PAM_BUF_ERR;
    }
    for (int i = 0; i < count; ++i) {
        if (const int status = answer(conversation, messages[i], answers[i]); status != PAM_SUCCESS) {
            discard(answers, count);
            return status;
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

tl::expected<PamLoggedIn, PamError> pam_login(std::string account, std::string password, const std::string& remote_host,
                                              PamSteps steps, PromptRelay relay)
{
    const bool after_key = steps == PamSteps::after_key;
    // Declared before the transaction: PAM may call the conversation until pam_end returns.
    PasswordConversation conversation{std::move(account), std::move(password), {}, !after_key, std::move(relay)};
    const pam_conv conv{password_conversation, &conversation};

    // A password login leaves the name to the modules that ask for it; a key login has no module that
    // would, so the transaction starts with it.
    auto started = PamHandle::start(conv, after_key ? conversation.account.c_str() : nullptr, remote_host);
    if (!started) {
        return tl::unexpected(std::move(started.error()));
    }
    PamHandle& pam = *started;

    if (!after_key) {
        if (const int status = pam.authenticate(); status != PAM_SUCCESS) {
            return pam.failure(status);
        }
    }
    if (const int status = check_account(pam, conversation); status != PAM_SUCCESS) {
        return pam.failure(status);
    }
    if (const int status = pam.setcred(PAM_ESTABLISH_CRED); status != PAM_SUCCESS) {
        return pam.failure(status);
    }
    if (const int status = pam.open_session(); status != PAM_SUCCESS) {
        pam.setcred(PAM_DELETE_CRED);
        return pam.failure(status);
    }
    if (const int status = pam.setcred(PAM_REINITIALIZE_CRED); status != PAM_SUCCESS) {
        pam.close_session();
        pam.setcred(PAM_DELETE_CRED);
        return pam.failure(status);
    }

    char** list = pam.getenvlist();
    PamEnv env(list);
    std::string user = pam.user();
    // The session program runs outside any PAM session: only the environment is kept.
    pam.close_session();
    pam.setcred(PAM_DELETE_CRED | PAM_SILENT);
    if (list == nullptr) {
        return pam.failure(PAM_BUF_ERR, true);
    }
    return PamLoggedIn{std::move(env), std::move(user)};
}

}  // namespace orxd
