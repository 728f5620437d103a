// The request a connection hands to the PAM broker: every field survives the trip byte for byte, the
// frame's length says where it ends (the connection keeps its end open), and a malformed body is refused.
#include "pam_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orxd {
namespace {

TEST(PamRequest, FieldsSurviveTheTrip)
{
    const std::string nul_password("pa\0ss", 5);
    const std::string long_password(70000, 'x');
    const PamTransactionRequest requests[] = {
        {"alice", "192.0.2.7", "secret"},
        {"", "", ""},
        {"admin", "fe80::1%eth0", nul_password},
        {"a\xff\nb", "", long_password},
    };
    for (const auto& request : requests) {
        const std::string frame = encode_pam_request(request);
        auto size = pam_request_body_size(frame.substr(0, 4));
        ASSERT_EQ(size, frame.size() - 4);
        auto decoded = decode_pam_request(std::string_view(frame).substr(4));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->account, request.account);
        EXPECT_EQ(decoded->remote_host, request.remote_host);
        EXPECT_EQ(decoded->password, request.password);
    }
}

TEST(PamRequest, MalformedBodiesAndOversizedFramesAreRefused)
{
    const std::string body = encode_pam_request({"alice", "127.0.0.1", "secret"}).substr(4);
    const std::string cases[] = {
        "",
        body.substr(0, body.size() - 1),  // cut
        body + "x",                        // bytes left over
        body.substr(0, 9),                 // the account only
        body.substr(0, 22),                // no password
        std::string("\xff\xff\xff\xff", 4) + body,
    };
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.size());
        EXPECT_FALSE(decode_pam_request(bad));
    }
    EXPECT_FALSE(pam_request_body_size(std::string("\x7f\xff\xff\xff", 4)));
    EXPECT_FALSE(pam_request_body_size("ab"));
}

}  // namespace
}  // namespace orxd
