#include "environment.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstring>

namespace orxd {
namespace {

TEST(ProgramEnvironment, TheClientsTerminalTypeReplacesTheDaemonsWhenUsable)
{
    struct Case {
        std::string term;
        bool used;
    };
    const Case cases[] = {
        {"xterm-256color", true},
        {"vt220", true},
        {"tmux-256color", true},
        {std::string(64, 'x'), true},
        {"a b", true},  // printable ASCII, the space included
        {"", false},
        {std::string(65, 'x'), false},
        {"vt100\x1b[2J", false},
        {"xterm\x7f", false},
        {"caf\xc3\xa9", false},
    };
    const Environment base = {"PATH=/usr/bin", "TERM=dumb", "LANG=C.UTF-8"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.term);
        EXPECT_EQ(usable_terminal_type(c.term), c.used);
        const Environment expected =
            c.used ? Environment{"PATH=/usr/bin", "LANG=C.UTF-8", "TERM=" + c.term} : base;
        EXPECT_EQ(program_environment(base, c.term), expected);
    }
}

TEST(ProgramEnvironment, ADaemonWithoutTermGivesTheClientsAndNothingElseChanges)
{
    const Environment base = {"PATH=/usr/bin", "TERMINAL=x", "XTERM=y"};
    EXPECT_EQ(program_environment(base, "vt220"),
              (Environment{"PATH=/usr/bin", "TERMINAL=x", "XTERM=y", "TERM=vt220"}));
    EXPECT_EQ(program_environment(base, ""), base);
}

TEST(ProgramEnvironment, AConsoleSessionNamesItsAccountAndConnectionOnce)
{
    const Environment base = {"USER=root", "PATH=/usr/bin", "LOGNAME=root", "SSH_CONNECTION=stale", "HOME=/root"};
    const Environment who = {"USER=alice", "LOGNAME=alice", "SSH_CONNECTION=192.0.2.7 50000 192.0.2.1 22"};
    EXPECT_EQ(program_environment(base, "vt220", who),
              (Environment{"PATH=/usr/bin", "HOME=/root", "TERM=vt220", "USER=alice", "LOGNAME=alice",
                           "SSH_CONNECTION=192.0.2.7 50000 192.0.2.1 22"}));
    // A setting's name ends at its first "=": an account may hold one.
    const Environment unknown_address = {"USER=b=ob", "LOGNAME=b=ob"};
    EXPECT_EQ(program_environment({"PATH=/usr/bin", "USER=root"}, "", unknown_address),
              (Environment{"PATH=/usr/bin", "USER=b=ob", "LOGNAME=b=ob"}));
}

sockaddr_storage v4(const char* address, unsigned short port)
{
    sockaddr_storage storage{};
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, address, &in->sin_addr);
    return storage;
}

sockaddr_storage v6(const char* address, unsigned short port)
{
    sockaddr_storage storage{};
    auto* in = reinterpret_cast<sockaddr_in6*>(&storage);
    in->sin6_family = AF_INET6;
    in->sin6_port = htons(port);
    inet_pton(AF_INET6, address, &in->sin6_addr);
    return storage;
}

TEST(SshConnectionText, AsOpenSshWritesIt)
{
    struct Case {
        sockaddr_storage peer;
        socklen_t peer_length;
        sockaddr_storage local;
        socklen_t local_length;
        std::optional<std::string> text;
    };
    sockaddr_un unix_address{};
    unix_address.sun_family = AF_UNIX;
    sockaddr_storage unix_storage{};
    std::memcpy(&unix_storage, &unix_address, sizeof unix_address);
    const Case cases[] = {
        {v4("192.0.2.7", 50000), sizeof(sockaddr_in), v4("192.0.2.1", 22), sizeof(sockaddr_in),
         "192.0.2.7 50000 192.0.2.1 22"},
        {v6("2001:db8::7", 40000), sizeof(sockaddr_in6), v6("2001:db8::1", 2222), sizeof(sockaddr_in6),
         "2001:db8::7 40000 2001:db8::1 2222"},
        // An IPv4 client on a dual-stack socket shows as IPv4.
        {v6("::ffff:192.0.2.7", 1), sizeof(sockaddr_in6), v6("::ffff:192.0.2.1", 22), sizeof(sockaddr_in6),
         "192.0.2.7 1 192.0.2.1 22"},
        {unix_storage, sizeof(sockaddr_un), v4("192.0.2.1", 22), sizeof(sockaddr_in), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("none"));
        EXPECT_EQ(ssh_connection_text(reinterpret_cast<const sockaddr*>(&c.peer), c.peer_length,
                                      reinterpret_cast<const sockaddr*>(&c.local), c.local_length),
                  c.text);
    }
}

}  // namespace
}  // namespace orxd
