// The password methods: "password", and "keyboard-interactive" with one "Password: " prompt. Each answer
// is an attempt that a PAM transaction decides; the shared phases (the transaction's watch, the success
// and the refusal) are in authentication.cpp.

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <cstring>

#include "audit_record.hpp"
#include "authentication.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "connection_state.hpp"
#include "login_target.hpp"

namespace orxd {

namespace {

constexpr const char* kPasswordPrompt = "Password: ";

// Only keyboard-interactive can ask for a new password: the "password" method's record says where to go.
std::string failure_reason(std::string_view method, const PamError& error)
{
    if (error.code == PAM_NEW_AUTHTOK_REQD && method == "password") {
        return "password expired; change it with keyboard-interactive";
    }
    return pam_reason(error);
}

}  // namespace

void Authentication::handle_password(MessagePtr message)
{
    ssh_message m = message.get();
    const char* password = ssh_message_auth_password(m);
    std::string user_name = user_name_text(ssh_message_auth_user(m));
    start_pam(std::move(message), "password", std::move(user_name), password == nullptr ? "" : password);
}

void Authentication::send_password_challenge(ssh_message message)
{
    const char* prompts[] = {kPasswordPrompt};
    char echo[] = {0};
    ssh_message_auth_interactive_request(message, "", "", 1, prompts, echo);
}

void Authentication::handle_keyboard_interactive(MessagePtr message)
{
    ssh_message m = message.get();
    if (ssh_message_auth_kbdint_is_response(m) == 0) {
        // The response carries no user name, so the one from the request is kept for it.
        interactive_user_ = user_name_text(ssh_message_auth_user(m));
        send_password_challenge(m);
        return;
    }
    int answers = ssh_userauth_kbdint_getnanswers(ssh_);
    const char* answer = answers > 0 ? ssh_userauth_kbdint_getanswer(ssh_, 0) : nullptr;
    if (answer == nullptr || !is_valid_utf8(answer)) {
        // A client that never answers properly would get the challenge forever; count it as a failed try.
        if (++failures_ >= kMaxAuthAttempts) {
            disconnect_ = true;
            return;
        }
        send_password_challenge(m);
        return;
    }
    start_pam(std::move(message), "keyboard-interactive", interactive_user_, answer);
}

// The password stays where libssh keeps it (libssh wipes it when the request is freed); the only copy
// made of it is the request to the broker, which is wiped once written.
void Authentication::start_pam(MessagePtr message, std::string method, std::string user_name, std::string_view password)
{
    LoginTarget target = split_login(user_name);
    auto request = pam_.begin(PamRequest{.account = target.account,
                                         .remote_host = connection_.remote_host,
                                         .password = password,
                                         .relay_prompts = method == "keyboard-interactive"});
    if (!request) {
        log::error(log::kMain, "Failed to initialize PAM context: {}", request.error().describe());
        disconnect_ = true;
        return;
    }
    watch(std::make_unique<Attempt>(
        Attempt{std::move(message), std::move(method), std::move(user_name), std::move(target), std::move(*request)}));
}

Authentication::Step Authentication::finish_password(std::unique_ptr<Attempt> attempt)
{
    PamOutcome outcome = attempt->request.outcome();
    if (!outcome && outcome.error().abandoned) {
        log::error(log::kMain, "Failed to initialize PAM context: {}", pam_reason(outcome.error()));
        disconnect_ = true;
        return Disconnect{};
    }
    const std::string& peer = connection_.peer;
    if (outcome) {
        const std::string record = audit_record::accepted_password(attempt->method, attempt->user_name, peer);
        return accept(std::move(attempt), std::move(outcome), record);
    }
    const std::string record =
        audit_record::pam_error(failure_reason(attempt->method, outcome.error()), attempt->user_name, peer);
    return refuse(std::move(attempt), record);
}

// PAM's prompts after the password reach the client as further rounds of keyboard-interactive, each
// with the modules' texts since the last one as its instruction.
void Authentication::relay_prompt(const RelayedPrompt& prompt)
{
    const std::string text = lossy_utf8(prompt.text);
    const std::string instruction = lossy_utf8(prompt.instruction);
    const char* prompts[] = {text.c_str()};
    char echo[] = {static_cast<char>(prompt.echo ? 1 : 0)};
    ssh_message_auth_interactive_request(attempt_->message.get(), "", instruction.c_str(), 1, prompts, echo);
    attempt_->message.reset();
    attempt_->asking_client = true;
}

void Authentication::answer_prompt(MessagePtr message)
{
    Attempt& attempt = *attempt_;
    attempt.message = std::move(message);
    attempt.asking_client = false;
    if (attempt.ended_while_asking) {
        pam_done_ = true;
        return;
    }
    const int answers = ssh_userauth_kbdint_getnanswers(ssh_);
    const char* answer = answers == 1 ? ssh_userauth_kbdint_getanswer(ssh_, 0) : nullptr;
    const bool usable = answer != nullptr && std::strlen(answer) <= kMaxPromptAnswer && is_valid_utf8(answer);
    if (!usable || !attempt.request.answer(answer)) attempt.request.refuse_answer();
}

}  // namespace orxd
