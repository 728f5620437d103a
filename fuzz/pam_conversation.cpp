// The conversation function that PAM modules call: whatever message arrays a module (or a broken one)
// hands over, with any count, styles and texts, and any account and password from the client, with or
// without a client to relay the later prompts to (which answers anything, or nothing). Every answer must
// be the right one for its style and place, and every answer allocated must reach the caller or be
// freed (LeakSanitizer checks the latter after each input).

#include <fuzzer/FuzzedDataProvider.h>

#include <security/pam_appl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "pam/pam_auth.hpp"

namespace {

struct Message {
    bool present = true;
    int style = PAM_PROMPT_ECHO_OFF;
    std::optional<std::string> text;
};

int style_from(FuzzedDataProvider& in)
{
    constexpr int kStyles[] = {PAM_PROMPT_ECHO_OFF, PAM_PROMPT_ECHO_ON, PAM_ERROR_MSG, PAM_TEXT_INFO,
                               PAM_RADIO_TYPE,      PAM_BINARY_PROMPT};
    const auto pick = in.ConsumeIntegralInRange<std::size_t>(0, std::size(kStyles));
    return pick < std::size(kStyles) ? kStyles[pick] : in.ConsumeIntegral<int>();
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// What the answer to each message must be, in order: nullopt when the conversation must fail on it.
// The first echo-off prompt takes the password, an echo-on one before it the account; the later ones
// take the client's answers, while there is a client, rounds and an answer that fits.
struct Expectation {
    const orxd::PasswordConversation& c;
    const std::vector<std::optional<std::string>>& client;
    bool password_given = false;
    std::size_t rounds = 0;

    std::optional<const char*> relayed()
    {
        if (!c.relay || rounds >= static_cast<std::size_t>(orxd::kMaxPromptRounds) || rounds >= client.size()) {
            return std::nullopt;
        }
        const auto& answer = client[rounds++];
        if (!answer || answer->size() > orxd::kMaxPromptAnswer || has_nul(*answer)) return std::nullopt;
        return answer->c_str();
    }

    std::optional<const char*> next(const Message& m)
    {
        if (!m.present) return std::nullopt;
        switch (m.style) {
        case PAM_PROMPT_ECHO_OFF:
            if (password_given) return relayed();
            password_given = true;
            return has_nul(c.password) ? std::nullopt : std::optional(c.password.c_str());
        case PAM_PROMPT_ECHO_ON:
            if (password_given) return relayed();
            return has_nul(c.account) ? std::nullopt : std::optional(c.account.c_str());
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO:
            return nullptr;
        case PAM_RADIO_TYPE:
            return "no";
        default:
            return std::nullopt;
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const int count = in.ConsumeIntegralInRange<int>(-1, 24);
    const auto flags = in.ConsumeIntegral<std::uint8_t>();
    // Rarely (one in eight of each) a null array, result pointer or application data.
    const bool null_messages = (flags & 0x07) == 0;
    const bool null_responses = (flags & 0x38) == 0;
    const bool null_appdata = (flags & 0xC0) == 0 && (flags & 0x01) != 0;

    orxd::PasswordConversation conversation;
    conversation.account = in.ConsumeRandomLengthString(64);
    conversation.password = in.ConsumeRandomLengthString(64);
    std::vector<std::optional<std::string>> client;
    if (in.ConsumeBool()) {
        const auto answers = in.ConsumeIntegralInRange<std::size_t>(0, 12);
        for (std::size_t i = 0; i < answers; ++i) {
            if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
                client.emplace_back(std::nullopt);
            } else {
                client.emplace_back(in.ConsumeRandomLengthString(orxd::kMaxPromptAnswer + 8));
            }
        }
        conversation.relay = [&client, asked = std::size_t{0}](const orxd::RelayedPrompt&) mutable {
            return asked < client.size() ? client[asked++] : std::nullopt;
        };
    }

    std::vector<Message> messages(static_cast<std::size_t>(count > 0 ? count : 0));
    for (Message& m : messages) {
        m.present = in.ConsumeIntegralInRange<int>(0, 15) != 0;
        m.style = style_from(in);
        if (in.ConsumeIntegralInRange<int>(0, 7) != 0) m.text = in.ConsumeRandomLengthString(256);
    }
    std::vector<pam_message> storage(messages.size());
    std::vector<const pam_message*> pointers(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        storage[i].msg_style = messages[i].style;
        storage[i].msg = messages[i].text ? messages[i].text->c_str() : nullptr;
        pointers[i] = messages[i].present ? &storage[i] : nullptr;
    }

    pam_response* responses = nullptr;
    const int status =
        orxd::password_conversation(count, null_messages ? nullptr : pointers.data(),
                                    null_responses ? nullptr : &responses, null_appdata ? nullptr : &conversation);

    int expected = PAM_SUCCESS;
    if (count < 1 || null_messages || null_responses || null_appdata) {
        expected = PAM_BUF_ERR;
    } else {
        Expectation expectation{conversation, client};
        for (const Message& m : messages) {
            if (!expectation.next(m)) {
                expected = PAM_CONV_ERR;
                break;
            }
        }
    }
    if (status != expected) std::abort();
    if (status != PAM_SUCCESS) {
        if (responses != nullptr) std::abort();  // a failed conversation hands nothing over
        return 0;
    }

    if (responses == nullptr) std::abort();
    std::size_t shown = 0;
    Expectation expectation{conversation, client};
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const char* answer = *expectation.next(messages[i]);
        char* given = responses[i].resp;
        if (responses[i].resp_retcode != 0) std::abort();
        if ((answer == nullptr) != (given == nullptr)) std::abort();
        if (answer != nullptr && std::strcmp(answer, given) != 0) std::abort();
        if (messages[i].style == PAM_ERROR_MSG || messages[i].style == PAM_TEXT_INFO) {
            // The modules' texts are kept, in order, to be shown to the client.
            if (shown >= conversation.messages.size()) std::abort();
            const auto& [is_error, text] = conversation.messages[shown++];
            if (is_error != (messages[i].style == PAM_ERROR_MSG)) std::abort();
            if (text != std::string(messages[i].text ? messages[i].text->c_str() : "")) std::abort();
        }
        std::free(given);
    }
    if (shown != conversation.messages.size()) std::abort();
    std::free(responses);
    return 0;
}
