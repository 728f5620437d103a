// The conversation function against hand-built message arrays, the way libpam calls it.
#include "pam/pam_auth.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <security/pam_appl.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orxd {
namespace {

using namespace std::string_literals;

// One message to hand to the conversation; text may be null, as one test does.
struct Message {
    int style;
    const char* text;
};

// Calls the conversation the way libpam does and takes over the answers it returns.
struct Call {
    // Starts at -1 so a call that never ran cannot be mistaken for a PAM result.
    int status = -1;
    // True only when the conversation replaced the output pointer, which is how a failed call is
    // shown to have handed back no array.
    bool responses_written = false;
    std::vector<std::optional<std::string>> answers;
    std::vector<int> retcodes;
};

// Builds the storage completely before taking pointers into it, because a push_back that
// reallocates would leave earlier pointers dangling.
Call converse(PasswordConversation& conversation, const std::vector<Message>& messages)
{
    std::vector<pam_message> storage;
    for (const Message& m : messages) {
        storage.push_back(pam_message{m.style, m.text});
    }
    std::vector<const pam_message*> pointers;
    for (const pam_message& m : storage) {
        pointers.push_back(&m);
    }
    // A sentinel address that is only compared, never read, so any pointer the conversation stores
    // is distinguishable from no write at all.
    auto* const untouched = reinterpret_cast<pam_response*>(&storage);
    pam_response* responses = untouched;
    Call call;
    call.status = password_conversation(static_cast<int>(pointers.size()), pointers.data(), &responses, &conversation);
    call.responses_written = responses != untouched;
    // Under PAM's convention the application fills the response array with malloc'd memory and the
    // caller frees each resp and then the array, so this does both.
    if (call.status == PAM_SUCCESS && call.responses_written) {
        for (std::size_t i = 0; i < messages.size(); ++i) {
            call.answers.push_back(responses[i].resp ? std::optional<std::string>(responses[i].resp) : std::nullopt);
            call.retcodes.push_back(responses[i].resp_retcode);
            std::free(responses[i].resp);
        }
        std::free(responses);
    }
    return call;
}

using Answers = std::vector<std::optional<std::string>>;

// Echo-off prompts get the password and echo-on prompts the account, whatever the prompt says.
// Error and info texts get a null response, a radio prompt gets "no", and every retcode is 0.
TEST(PasswordConversation, AnswersEachStyleByStyleAlone)
{
    struct Case {
        int style;
        const char* prompt;
        std::optional<std::string> answer;
    };
    const Case cases[] = {
        {PAM_PROMPT_ECHO_OFF, "Password: ", "s3cret"},
        {PAM_PROMPT_ECHO_OFF, "login: ", "s3cret"},  // the prompt text never matters
        {PAM_PROMPT_ECHO_ON, "login: ", "admin"},
        {PAM_PROMPT_ECHO_ON, "Password: ", "admin"},
        {PAM_ERROR_MSG, "bad", std::nullopt},
        {PAM_TEXT_INFO, "hello", std::nullopt},
        {PAM_RADIO_TYPE, "Continue? (yes/no)", "no"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "style " << c.style << " prompt " << c.prompt);
        PasswordConversation conversation{"admin", "s3cret", {}};
        const Call call = converse(conversation, {{c.style, c.prompt}});
        ASSERT_EQ(call.status, PAM_SUCCESS);
        EXPECT_EQ(call.answers, Answers{c.answer});
        EXPECT_EQ(call.retcodes, std::vector<int>{0});
    }
}

// Collected texts are paired true for an error and false for info, and a null text is kept as an
// empty string, in message order.
TEST(PasswordConversation, AnswersAWholeArrayInOrderAndCollectsTexts)
{
    PasswordConversation conversation{"admin", "pw", {}};
    const Call call = converse(conversation, {{PAM_TEXT_INFO, "Welcome"},
                                              {PAM_PROMPT_ECHO_ON, "login: "},
                                              {PAM_ERROR_MSG, "Caps lock may be on"},
                                              {PAM_PROMPT_ECHO_OFF, "Password: "},
                                              {PAM_RADIO_TYPE, "Continue?"},
                                              {PAM_ERROR_MSG, nullptr}});
    ASSERT_EQ(call.status, PAM_SUCCESS);
    EXPECT_EQ(call.answers, (Answers{std::nullopt, "admin", std::nullopt, "pw", "no", std::nullopt}));
    EXPECT_EQ(call.retcodes, std::vector<int>(6, 0));
    const std::vector<std::pair<bool, std::string>> expected{
        {false, "Welcome"}, {true, "Caps lock may be on"}, {true, ""}};
    EXPECT_EQ(conversation.messages, expected);
}

// A relay that answers from a list and keeps what it was asked.
struct FakeClient {
    std::vector<std::optional<std::string>> answers;
    std::vector<RelayedPrompt> asked;

    PromptRelay relay()
    {
        // Captures this, so the FakeClient must outlive every call made through the relay.
        return [this](const RelayedPrompt& prompt) {
            asked.push_back(prompt);
            return asked.size() <= answers.size() ? answers[asked.size() - 1] : std::nullopt;
        };
    }
};

// Once the password has been answered, later prompts go to the relay with the info and error texts
// gathered since the last prompt, joined by newlines, and with the echo flag set for echo-on. The
// state carries across calls: the second call relays at once, with no texts.
TEST(PasswordConversation, PromptsAfterThePasswordGoToTheClientWithTheTextsSinceTheLastOne)
{
    FakeClient client{{"123456", "yes"}, {}};
    PasswordConversation conversation{"admin", "pw", {}, true, client.relay()};
    const Call first = converse(conversation, {{PAM_PROMPT_ECHO_ON, "login: "},
                                               {PAM_PROMPT_ECHO_OFF, "Password: "},
                                               {PAM_TEXT_INFO, "A code was sent"},
                                               {PAM_ERROR_MSG, "It expires soon"},
                                               {PAM_PROMPT_ECHO_OFF, "Code: "}});
    ASSERT_EQ(first.status, PAM_SUCCESS);
    EXPECT_EQ(first.answers, (Answers{"admin", "pw", std::nullopt, std::nullopt, "123456"}));
    const Call second = converse(conversation, {{PAM_PROMPT_ECHO_ON, "Trust this device? "}});
    ASSERT_EQ(second.status, PAM_SUCCESS);
    EXPECT_EQ(second.answers, (Answers{"yes"}));
    const std::vector<RelayedPrompt> expected{{"Code: ", false, "A code was sent\nIt expires soon"},
                                              {"Trust this device? ", true, ""}};
    EXPECT_EQ(client.asked, expected);
}

TEST(PasswordConversation, APromptTheClientCannotAnswerFailsTheConversation)
{
    struct Case {
        const char* name;
        bool relays;
        std::optional<std::string> answer;
        int rounds_before;
    };
    // Each case must fail the whole call with PAM_CONV_ERR and no array, even though the password
    // answer before it had already been built.
    const Case cases[] = {
        {"no relay (the password method)", false, "x", 0},
        {"the client gave no answer", true, std::nullopt, 0},
        {"an answer over the limit", true, std::string(kMaxPromptAnswer + 1, 'a'), 0},
        {"an answer with a NUL", true, "a\0b"s, 0},
        {"past the last round", true, "x", kMaxPromptRounds},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClient client{{c.answer}, {}};
        PasswordConversation conversation{"admin", "pw", {}, true, c.relays ? client.relay() : PromptRelay{}};
        conversation.rounds = c.rounds_before;
        // Both echo styles are tried after the password, so a refused prompt fails the call
        // whichever style it has.
        for (int style : {PAM_PROMPT_ECHO_OFF, PAM_PROMPT_ECHO_ON}) {
            // Resets the state the previous call left, so each style starts from just before the
            // password with the same round count.
            conversation.password_given = false;
            client.asked.clear();
            const Call call = converse(conversation, {{PAM_PROMPT_ECHO_OFF, "Password: "}, {style, "Code: "}});
            EXPECT_EQ(call.status, PAM_CONV_ERR);
            EXPECT_FALSE(call.responses_written);
            conversation.rounds = c.rounds_before;
        }
    }
}

TEST(PasswordConversation, AnswersUpToTheLimitPass)
{
    FakeClient client{{std::string(kMaxPromptAnswer, 'a')}, {}};
    PasswordConversation conversation{"admin", "pw", {}, true, client.relay()};
    // At one round below kMaxPromptRounds a relayed prompt still passes, and an answer exactly
    // kMaxPromptAnswer long is accepted; the previous test fails at the round limit and at one
    // byte over.
    conversation.rounds = kMaxPromptRounds - 1;
    const Call call = converse(conversation, {{PAM_PROMPT_ECHO_OFF, "Password: "}, {PAM_PROMPT_ECHO_OFF, "Code: "}});
    ASSERT_EQ(call.status, PAM_SUCCESS);
    EXPECT_EQ(call.answers, (Answers{"pw", std::string(kMaxPromptAnswer, 'a')}));
}

TEST(PasswordConversation, EmptyPasswordAndAccountAreAnsweredAsEmptyTexts)
{
    PasswordConversation conversation{"", "", {}};
    const Call call = converse(conversation, {{PAM_PROMPT_ECHO_ON, "login: "}, {PAM_PROMPT_ECHO_OFF, "Password: "}});
    ASSERT_EQ(call.status, PAM_SUCCESS);
    // Empty values still produce responses holding empty texts, not null responses.
    EXPECT_EQ(call.answers, (Answers{""s, ""s}));
}

TEST(PasswordConversation, FailsWithConvErrOnStylesItCannotAnswer)
{
    // None of these is among the styles the conversation answers, so even after an answered
    // password prompt the call fails without writing responses.
    const int styles[] = {0, 6, PAM_BINARY_PROMPT, 8, 99, -1};
    for (int style : styles) {
        SCOPED_TRACE(testing::Message() << "style " << style);
        PasswordConversation conversation{"admin", "pw", {}};
        const Call call = converse(conversation, {{PAM_PROMPT_ECHO_OFF, "Password: "}, {style, "\x01\x02"}});
        EXPECT_EQ(call.status, PAM_CONV_ERR);
        EXPECT_FALSE(call.responses_written);
    }
}

TEST(PasswordConversation, FailsWhenTheAnswerWouldContainNul)
{
    struct Case {
        std::string account;
        std::string password;
        int style;
        int status;
    };
    // A NUL fails the call only in the value that would be sent as the answer, because a C string
    // response would cut it short; an info message gets no answer, so a NUL in the password does
    // no harm there.
    const Case cases[] = {
        {"admin", "pw\0tail"s, PAM_PROMPT_ECHO_OFF, PAM_CONV_ERR},
        {"admin", "\0"s, PAM_PROMPT_ECHO_OFF, PAM_CONV_ERR},
        {"ad\0min"s, "pw", PAM_PROMPT_ECHO_ON, PAM_CONV_ERR},
        // A NUL only matters in the answer actually sent.
        {"ad\0min"s, "pw", PAM_PROMPT_ECHO_OFF, PAM_SUCCESS},
        {"admin", "pw\0tail"s, PAM_PROMPT_ECHO_ON, PAM_SUCCESS},
        {"admin", "pw\0tail"s, PAM_TEXT_INFO, PAM_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "style " << c.style << " account size " << c.account.size()
                                        << " password size " << c.password.size());
        PasswordConversation conversation{c.account, c.password, {}};
        const Call call = converse(conversation, {{PAM_TEXT_INFO, "hi"}, {c.style, "?"}});
        EXPECT_EQ(call.status, c.status);
        EXPECT_EQ(call.responses_written, c.status == PAM_SUCCESS);
    }
}

TEST(PasswordConversation, RejectsBadArgumentsBeforeAnsweringAnything)
{
    PasswordConversation conversation{"admin", "pw", {}};
    const pam_message message{PAM_TEXT_INFO, "would be collected"};
    const pam_message* messages[] = {&message};
    // The address of the conversation serves only as a sentinel, to see whether the output pointer
    // was written.
    pam_response* const untouched = reinterpret_cast<pam_response*>(&conversation);
    pam_response* responses = untouched;

    struct Case {
        const char* name;
        int count;
        const pam_message** messages;
        pam_response** responses;
        void* appdata;
    };
    // The one real message is an info text that would be collected if read, so an empty messages
    // list shows the arguments were refused before any message was looked at; the large positive
    // counts are refused the same way.
    const Case cases[] = {
        {"no messages", 0, messages, &responses, &conversation},
        {"negative count", -1, messages, &responses, &conversation},
        {"INT_MIN", INT_MIN, messages, &responses, &conversation},
        {"2^28 messages", 1 << 28, messages, &responses, &conversation},
        {"INT_MAX", INT_MAX, messages, &responses, &conversation},
        {"NULL message array", 1, nullptr, &responses, &conversation},
        {"NULL response pointer", 1, messages, nullptr, &conversation},
        {"NULL application data", 1, messages, &responses, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(password_conversation(c.count, c.messages, c.responses, c.appdata), PAM_BUF_ERR);
        EXPECT_EQ(responses, untouched);
        EXPECT_TRUE(conversation.messages.empty());
    }
}

TEST(PasswordConversation, NullEntryInTheArrayIsAConversationError)
{
    PasswordConversation conversation{"admin", "pw", {}};
    const pam_message first{PAM_PROMPT_ECHO_OFF, "Password: "};
    const pam_message* messages[] = {&first, nullptr};
    pam_response* responses = nullptr;
    // The first message has already been answered with the password, yet the null entry fails the
    // call and no array is handed back.
    EXPECT_EQ(password_conversation(2, messages, &responses, &conversation), PAM_CONV_ERR);
    EXPECT_EQ(responses, nullptr);
}

// The answers built before an unanswerable message hold the password; they must not stay allocated.
// The password is large enough that a leaked copy shows in glibc's counters over the few bytes its
// per-thread cache keeps counted as in use; the sanitizer build's leak checker sees it in any case.
TEST(PasswordConversation, FailedCallFreesTheAnswersItHadBuilt)
{
    constexpr std::size_t kPasswordSize = 64 * 1024;
    PasswordConversation conversation{"admin", std::string(kPasswordSize, 'p'), {}};
    const pam_message hidden{PAM_PROMPT_ECHO_OFF, "Password: "};
    const pam_message visible{PAM_PROMPT_ECHO_ON, "login: "};
    const pam_message binary{PAM_BINARY_PROMPT, "\x00\x00\x00\x05\x01"};
    // The second hidden prompt is answered with the password a second time, so two 64 KiB copies
    // exist before the binary prompt fails the call.
    const pam_message* messages[] = {&hidden, &visible, &hidden, &binary};
    pam_response* responses = nullptr;

    const auto before = static_cast<long long>(mallinfo2().uordblks);
    const int status = password_conversation(4, messages, &responses, &conversation);
    const auto after = static_cast<long long>(mallinfo2().uordblks);

    EXPECT_EQ(status, PAM_CONV_ERR);
    EXPECT_EQ(responses, nullptr);
    // If either password copy stayed allocated, the growth in bytes in use would reach at least
    // kPasswordSize.
    EXPECT_LT(after - before, static_cast<long long>(kPasswordSize));
}

}  // namespace
}  // namespace orxd
