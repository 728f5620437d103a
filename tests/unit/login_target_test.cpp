/*
 * Tests how a login name is split into an account and a console port, and how peer socket
 * addresses become text. peer_text gives the address with its port, in brackets for IPv6.
 * peer_host gives the address alone, as used for PAM_RHOST. Unknown families, short lengths and
 * null pointers give "unknown" from peer_text and "" from peer_host.
 */
#include "login_target.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <gtest/gtest.h>

namespace orxd {
namespace {

TEST(SplitLogin, NamesAgainstTheLoginPattern)
{
    struct Case {
        std::string name;
        std::string account;
        std::string port;
    };
    // A name is an account without a colon, optionally followed by ':' and decimal digits. The
    // digits may come from any Unicode script and are kept as typed, with leading zeros or twenty
    // of them. A trailing colon leaves the port empty. Any other name gives both fields empty.
    const Case cases[] = {
        {"admin", "admin", ""},
        {"admin:5", "admin", "5"},
        {"admin:05", "admin", "05"},
        {"admin:", "admin", ""},
        {"admin5", "admin5", ""},
        {"admin:5x", "", ""},
        {"ad:min", "", ""},
        {"a:1:2", "", ""},
        {":5", "", ""},
        {"", "", ""},
        {"admin:\u0663", "admin", "\u0663"},            // Arabic-Indic digit three
        {"admin:1\u0663\uff15", "admin", "1\u0663\uff15"},  // mixed scripts, fullwidth five
        {"admin:\u00b2", "", ""},                       // superscript two is not a decimal digit
        {"admin\n", "admin\n", ""},                     // [^:] takes the line feed
        {"admin:5\n", "", ""},                          // $ does not skip a trailing line feed
        {"ad min", "ad min", ""},
        {"admin:99999999999999999999", "admin", "99999999999999999999"},
        {"\xff\xfe", "", ""},                           // not UTF-8: no match, no crash
        {"caf\xc3\xa9:7", "caf\xc3\xa9", "7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoginTarget t = split_login(c.name);
        EXPECT_EQ(t.account, c.account);
        EXPECT_EQ(t.console_port, c.port);
    }
}

TEST(SplitLogin, LongNamesDoNotBreakTheMatcher)
{
    // Both a 65536-character account and a 1000-digit port must still match in full.
    std::string name(65536, 'a');
    EXPECT_EQ(split_login(name).account.size(), 65536u);
    EXPECT_EQ(split_login(name + ":" + std::string(1000, '7')).console_port.size(), 1000u);
}

TEST(PeerText, AddressFamilies)
{
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(4133);
    inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
    // The port is read from network order; IPv4 is shown as dotted quad then ":port".
    EXPECT_EQ(peer_text(reinterpret_cast<sockaddr*>(&v4), sizeof v4), "192.0.2.7:4133");

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(4133);
    inet_pton(AF_INET6, "2001:0db8:0000:0000:0000:0000:0000:0007", &v6.sin6_addr);
    // IPv6 is written in compressed form and bracketed, so the colon before the port stays clear.
    EXPECT_EQ(peer_text(reinterpret_cast<sockaddr*>(&v6), sizeof v6), "[2001:db8::7]:4133");

    inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
    // A nonzero scope id follows the address after '%', as a number.
    v6.sin6_scope_id = 2;
    EXPECT_EQ(peer_text(reinterpret_cast<sockaddr*>(&v6), sizeof v6), "[fe80::1%2]:4133");

    inet_pton(AF_INET6, "::ffff:192.0.2.1", &v6.sin6_addr);
    v6.sin6_scope_id = 0;
    // peer_text keeps a mapped IPv4 address in IPv6 form, while peer_host unwraps it to plain
    // IPv4.
    EXPECT_EQ(peer_text(reinterpret_cast<sockaddr*>(&v6), sizeof v6), "[::ffff:192.0.2.1]:4133");

    sockaddr_un unix_address{};
    unix_address.sun_family = AF_UNIX;
    EXPECT_EQ(peer_text(reinterpret_cast<sockaddr*>(&unix_address), sizeof unix_address), "unknown");
    EXPECT_EQ(peer_text(nullptr, 0), "unknown");
}

// What PAM_RHOST gets: the address alone, as sshd gives it.
TEST(PeerHost, AddressWithoutPortOrBrackets)
{
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(4133);
    inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
    // peer_host drops the port and brackets that peer_text adds.
    EXPECT_EQ(peer_host(reinterpret_cast<sockaddr*>(&v4), sizeof v4), "192.0.2.7");

    struct Case {
        const char* address;
        std::uint32_t scope;
        const char* host;
    };
    // Each row sets only the address and scope; the family and port stay the same.
    const Case cases[] = {
        {"2001:0db8:0000:0000:0000:0000:0000:0007", 0, "2001:db8::7"},
        {"fe80::1", 2, "fe80::1%2"},
        {"::1", 0, "::1"},
        {"::ffff:192.0.2.1", 0, "192.0.2.1"},  // an IPv4 client of a dual-stack socket
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(4133);
        v6.sin6_scope_id = c.scope;
        inet_pton(AF_INET6, c.address, &v6.sin6_addr);
        EXPECT_EQ(peer_host(reinterpret_cast<sockaddr*>(&v6), sizeof v6), c.host);
    }

    sockaddr_un unix_address{};
    unix_address.sun_family = AF_UNIX;
    EXPECT_EQ(peer_host(reinterpret_cast<sockaddr*>(&unix_address), sizeof unix_address), "");
    // A length one byte short of sockaddr_in is refused, so the length is checked against the
    // family's structure.
    EXPECT_EQ(peer_host(reinterpret_cast<sockaddr*>(&v4), sizeof v4 - 1), "");
    EXPECT_EQ(peer_host(nullptr, 0), "");
}

}  // namespace
}  // namespace orxd
