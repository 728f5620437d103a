// The reply of a PAM transaction's process as the daemon decodes it: every outcome survives the trip,
// and frames that are cut, padded or inconsistent are refused rather than half read.
#include "pam/pam_reply.hpp"

#include <gtest/gtest.h>
#include <security/pam_appl.h>

#include <string>
#include <vector>

namespace orxd {
namespace {

// Wraps a body in a hand-made frame: four length bytes, most significant first, then the body, so
// a 3-byte body gets the header 0,0,0,3. Malformed cases built with it carry a correct length, so
// their refusal has to come from the body's own rules rather than from the frame size.
std::string frame(std::string body)
{
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((body.size() >> shift) & 0xFF);
    return out + body;
}

// The same big-endian four-byte field on its own, for counts and lengths inside a body: 258
// becomes 0,0,1,2 and 0xFFFFFFFF becomes four 0xFF bytes.
std::string u32(unsigned value)
{
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
    return out;
}

TEST(PamReply, EveryOutcomeSurvivesTheTrip)
{
    // The outcomes reach the edges: an empty session, entries with a 0xFF byte, an embedded NUL
    // and an empty string, a failure with an empty message and abandoned set, a negative code, and
    // a 70000-byte message, longer than a 16-bit length could hold.
    const PamOutcome outcomes[] = {
        PamOutcome(PamSession{}),
        PamOutcome(PamSession{"bob", {"TACPLUS_AUTH=1", std::string("BYTES=a\xff\0b", 9), ""}}),
        PamOutcome(tl::unexpect, PamError{PAM_AUTH_ERR, "Authentication failure", false}),
        PamOutcome(tl::unexpect, PamError{PAM_SYSTEM_ERR, "", true}),
        PamOutcome(tl::unexpect, PamError{-1, std::string(70000, 'x'), false}),
    };
    for (const auto& outcome : outcomes) {
        std::string bytes = encode_pam_reply(outcome);
        // The size read from the header counts the header too and must equal the whole encoding.
        ASSERT_EQ(pam_reply_size(bytes), bytes.size());
        auto decoded = decode_pam_reply(bytes);
        ASSERT_TRUE(decoded.has_value());
        // The decode result has two layers: the outer one says the frame was well formed, and the
        // inner one is the outcome it carried, so a failure must not come back as a session or the
        // other way round.
        ASSERT_EQ(decoded->has_value(), outcome.has_value());
        if (outcome) {
            EXPECT_EQ(**decoded, *outcome);
        } else {
            // Failures are compared field by field, so code, message and abandoned each have to
            // survive.
            EXPECT_EQ(decoded->error().code, outcome.error().code);
            EXPECT_EQ(decoded->error().message, outcome.error().message);
            EXPECT_EQ(decoded->error().abandoned, outcome.error().abandoned);
        }
    }
}

TEST(PamReply, MalformedFramesAreRefused)
{
    // A valid session reply, which the first cases cut or pad.
    const std::string good = encode_pam_reply(PamOutcome(PamSession{"admin", {"A=1"}}));
    // Hand-built bodies begin with a kind byte, 'S' for a session or 'F' for a failure, followed
    // by big-endian counts and lengths; each case breaks one rule.
    const std::string cases[] = {
        "",
        good.substr(0, 3),                                    // not even the header
        good.substr(0, good.size() - 1),                      // cut
        good + "x",                                           // a byte more than the frame
        frame(""),                                            // no kind
        frame("X"),                                           // unknown kind
        frame("S" + u32(2) + u32(3) + "A=1"),                 // fewer entries than counted
        frame("S" + u32(1) + u32(4) + "A=1"),                 // an entry longer than what is left
        frame("S" + u32(0) + "x"),                            // bytes after the last entry
        frame("S" + u32(0xFFFFFFFF)),                         // a count nothing backs
        frame("F" + u32(7) + std::string(1, '\2') + u32(0)),  // abandoned is neither 0 nor 1
        frame("F" + u32(7) + std::string(1, '\0')),           // no message
        u32(0xFFFFFFFF) + "S",                                // announces more than ever accepted
    };
    for (const auto& bytes : cases) {
        // PrintToString escapes the bytes, so a failing case shows which frame it was.
        SCOPED_TRACE(testing::PrintToString(bytes));
        EXPECT_FALSE(decode_pam_reply(bytes).has_value());
    }
}

TEST(PamPrompt, EveryPromptSurvivesTheTripAndIsToldFromAReply)
{
    const RelayedPrompt prompts[] = {
        {"One-time password (OATH) for `alice': ", false, ""},
        {"Enter the code shown: ", true, "A code was sent\nIt expires in 5 minutes"},
        {"", false, std::string("\xff\0", 2)},
    };
    for (const auto& prompt : prompts) {
        const std::string bytes = encode_pam_prompt(prompt);
        // Prompts share the reply's framing, so the reader tells them apart with is_pam_prompt; a
        // prompt must also be refused by decode_pam_reply, and a reply must not pass as a prompt.
        EXPECT_TRUE(is_pam_prompt(bytes));
        EXPECT_EQ(pam_reply_size(bytes), bytes.size());
        auto decoded = decode_pam_prompt(bytes);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->text, prompt.text);
        EXPECT_EQ(decoded->echo, prompt.echo);
        EXPECT_EQ(decoded->instruction, prompt.instruction);
        EXPECT_FALSE(decode_pam_reply(bytes));
    }
    EXPECT_FALSE(is_pam_prompt(encode_pam_reply(PamOutcome(PamSession{}))));
}

TEST(PamPrompt, MalformedFramesAreRefused)
{
    // Prompt bodies are 'Q', one echo byte where 2 is refused, then the text and the instruction,
    // each behind a four-byte length.
    const std::string good = encode_pam_prompt({"Code: ", false, "info"});
    const std::string cases[] = {
        good.substr(0, good.size() - 1),
        good + "x",
        frame("Q"),
        frame("Q" + std::string(1, '\2') + u32(0) + u32(0)),  // echo is neither 0 nor 1
        frame("Q" + std::string(1, '\0') + u32(0)),           // no instruction
        frame("Q" + std::string(1, '\0') + u32(9) + u32(0)),  // a text longer than what is left
    };
    for (const auto& bytes : cases) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        EXPECT_FALSE(decode_pam_prompt(bytes));
    }
}

TEST(PamReply, SizeIsKnownOnceTheHeaderIsThere)
{
    const std::string bytes = encode_pam_reply(PamOutcome(PamSession{"admin", {"A=1"}}));
    // With three bytes the header is incomplete and no size is known; four bytes are enough, and
    // the size then covers header and body.
    EXPECT_EQ(pam_reply_size(bytes.substr(0, 3)), std::nullopt);
    EXPECT_EQ(pam_reply_size(bytes.substr(0, 4)), bytes.size());
    // An impossible header still yields its announced size, larger than 4 plus kMaxPamReply, so a
    // caller can refuse it before reading any body.
    EXPECT_GT(pam_reply_size(u32(0xFFFFFFFF)).value(), 4 + kMaxPamReply);
}

TEST(KeyReply, EveryOutcomeSurvivesTheTrip)
{
    const std::vector<KeyReply> replies = {
        KeyReply{},
        KeyReply{true, {"line 2 skipped: option command= is not supported"}, std::nullopt},
        KeyReply{true, {}, PamOutcome(PamSession{"admin", {"A=1", "B="}})},
        KeyReply{true, {"n"}, PamOutcome(tl::unexpect, PamError{13, "User account has expired", false})},
    };
    for (const auto& reply : replies) {
        const std::string bytes = encode_key_reply(reply);
        auto decoded = decode_key_reply(bytes);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->accepted, reply.accepted);
        EXPECT_EQ(decoded->notes, reply.notes);
        // The PAM part is checked only for presence here; re-encoding the decoded reply to the
        // same bytes shows that its content came back too.
        EXPECT_EQ(decoded->pam.has_value(), reply.pam.has_value());
        EXPECT_EQ(encode_key_reply(*decoded), bytes);
        // Neither reply passes for the other, and a cut one is nothing.
        EXPECT_FALSE(decode_pam_reply(bytes));
        EXPECT_FALSE(decode_key_reply(bytes.substr(0, bytes.size() - 1)));
    }
    EXPECT_FALSE(decode_key_reply(encode_pam_reply(PamOutcome(PamSession{}))));
}

TEST(KeyReply, MalformedFramesAreRefused)
{
    // Key reply bodies are 'K', an accepted byte where 2 is refused, a count of notes refused
    // above kMaxKeyNotes, then a byte saying whether a framed PAM reply follows; a 1 followed by a
    // frame holding "abc" fails because "abc" is no reply.
    const std::vector<std::string> cases = {
        frame("K"),
        frame("K" + std::string(1, '\2') + u32(0) + std::string(1, '\0')),  // accepted is neither 0 nor 1
        frame("K" + std::string(1, '\1') + u32(kMaxKeyNotes + 1) + std::string(1, '\0')),
        frame("K" + std::string(1, '\1') + u32(1) + std::string(1, '\0')),  // a note missing
        frame("K" + std::string(1, '\1') + u32(0) + std::string(1, '\1') + u32(3) + "abc"),  // not a PAM reply
        frame("K" + std::string(1, '\1') + u32(0) + std::string(2, '\0')),  // trailing byte
    };
    for (const auto& bytes : cases) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        EXPECT_FALSE(decode_key_reply(bytes).has_value());
    }
}

}  // namespace
}  // namespace orxd
