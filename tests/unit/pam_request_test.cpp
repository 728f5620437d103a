// The request a connection hands to the PAM broker: every field survives the trip byte for byte, the
// frame's length says where it ends (the connection keeps its end open), and a malformed body is refused.
#include "pam/pam_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orxd {
namespace {

// Covers empty fields, a NUL inside a password, a non-UTF-8 account with a newline, a 70000-byte
// password, both key kinds given with positional fields, a key blob that starts with NUL bytes,
// and relayed prompts.
TEST(PamRequest, FieldsSurviveTheTrip)
{
    const std::string nul_password("pa\0ss", 5);
    const std::string long_password(70000, 'x');
    const PamRequest requests[] = {
        {.account = "alice", .remote_host = "192.0.2.7", .password = "secret"},
        {.account = "", .remote_host = "", .password = ""},
        {.account = "admin", .remote_host = "fe80::1%eth0", .password = nul_password},
        {.account = "a\xff\nb", .remote_host = "", .password = long_password},
        {"bob", "127.0.0.1", "", PamRequestKind::key_query, std::string_view("\0\0\0\x0bssh-ed25519", 15), "127.0.0.1"},
        {"bob", "::1", "", PamRequestKind::key_login, long_password, "::1"},
        {.account = "carol", .remote_host = "::1", .password = "pw", .relay_prompts = true},
    };
    for (const auto& request : requests) {
        const std::string frame = encode_pam_request(request);
        // The first four bytes alone give the body size, which leaves out the header itself.
        auto size = pam_request_body_size(frame.substr(0, 4));
        ASSERT_EQ(size, frame.size() - 4);
        auto decoded = decode_pam_request(std::string_view(frame).substr(4));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->account, request.account);
        EXPECT_EQ(decoded->remote_host, request.remote_host);
        EXPECT_EQ(decoded->password, request.password);
        EXPECT_EQ(decoded->kind, request.kind);
        EXPECT_EQ(decoded->key_blob, request.key_blob);
        EXPECT_EQ(decoded->key_address, request.key_address);
        EXPECT_EQ(decoded->relay_prompts, request.relay_prompts);
    }
}

TEST(PamRequest, MalformedBodiesAndOversizedFramesAreRefused)
{
    // The body without its four-byte header, the form decode_pam_request takes.
    const std::string body = encode_pam_request({.account = "alice", .remote_host = "127.0.0.1", .password = "secret"}).substr(4);
    const std::string cases[] = {
        "",
        body.substr(0, body.size() - 1),  // cut
        body + "x",                       // bytes left over
        body.substr(0, 9),                // the account only
        body.substr(0, 22),               // no password
        body.substr(0, body.size() - 9),  // no key fields
        std::string("\xff\xff\xff\xff", 4) + body,
        body.substr(0, body.size() - 1) + "\x02",  // relay is a flag
    };
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.size());
        EXPECT_FALSE(decode_pam_request(bad));
    }
    // A header announcing 0x7FFFFFFF bytes is refused from the four bytes alone, before any body
    // is read, and two bytes are not yet a header.
    EXPECT_FALSE(pam_request_body_size(std::string("\x7f\xff\xff\xff", 4)));
    EXPECT_FALSE(pam_request_body_size("ab"));
}

TEST(PamAnswer, AnswersUpToTheLimitSurviveTheTrip)
{
    const std::string nul("a\0b", 3);
    for (const std::string& answer : {std::string(), std::string("123456"), nul, std::string(kMaxPromptAnswer, 'x')}) {
        const std::string frame = encode_pam_answer(answer);
        auto size = pam_answer_body_size(frame.substr(0, 4));
        ASSERT_EQ(size, frame.size() - 4);
        EXPECT_EQ(decode_pam_answer(std::string_view(frame).substr(4)), answer);
    }
}

TEST(PamAnswer, MalformedAndOversizedAnswersAreRefused)
{
    const std::string body = encode_pam_answer("123456").substr(4);
    // The encoder still builds an answer one byte over kMaxPromptAnswer, so both its header and
    // its body can be shown to be refused.
    const std::string too_long = encode_pam_answer(std::string(kMaxPromptAnswer + 1, 'x'));
    for (const std::string& bad :
         {std::string(), body.substr(0, body.size() - 1), body + "x", body.substr(0, 3), too_long.substr(4)}) {
        SCOPED_TRACE(bad.size());
        EXPECT_FALSE(decode_pam_answer(bad));
    }
    EXPECT_FALSE(pam_answer_body_size(too_long.substr(0, 4)));
    EXPECT_FALSE(pam_answer_body_size("ab"));
}

}  // namespace
}  // namespace orxd
