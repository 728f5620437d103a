#include "config/console.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// g++ 12 warns about members left out of a designated initializer even when they have defaults.
// Pushed and popped: in a unity build the files after this one share its translation unit.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orxd {
namespace {

using testing_support::command_output;
using testing_support::run_shell;

using Names = std::vector<std::string>;

TEST(Console, PortKeyKeepsThePortTextAsWritten)
{
    EXPECT_EQ(port_key("5"), "a5");
    EXPECT_EQ(port_key("05"), "a05");
    EXPECT_EQ(port_key("12"), "a12");
}

TEST(Console, CommandLineCarriesTheLineSettings)
{
    struct Case {
        const char* what;
        AsyncPort port;
        const char* key;
        const char* command;
    };
    const Case cases[] = {
        {"defaults", {}, "a5", "/bin/orxcu port.a5 -s9600 -t8N1  -E '' --break '' --exit ''"},
        {"115200 7E2 without flow control",
         {.baudrate = 115200,
          .parity = Parity::even,
          .flow_control = FlowControl::none,
          .stopbits = 2,
          .databits = 7,
          .escape_char = "^]"},
         "a12",
         "/bin/orxcu port.a12 -s115200 -t7E2 --nohwfc -E '^]' --break '' --exit ''"},
        {"odd parity and every escape",
         {.baudrate = 300,
          .parity = Parity::odd,
          .databits = 5,
          .escape_break = "~b",
          .escape_char = "~",
          .escape_terminate = "~."},
         "a05",
         "/bin/orxcu port.a05 -s300 -t5O1  -E '~' --break '~b' --exit '~.'"},
        {"administrative state and encapsulation are not on the line",
         {.adm_state = AdmState::down, .encapsulation = "tamber-like-reverse-ssh"},
         "a5",
         "/bin/orxcu port.a5 -s9600 -t8N1  -E '' --break '' --exit ''"},
        {"read-only users only through the service",
         {.readonly_users = {"bob"}},
         "a5",
         "/bin/orxcu port.a5 -s9600 -t8N1  -E '' --break '' --exit '' --service-only"},
        {"read-only groups only through the service",
         {.readonly_groups = {"ops"}},
         "a5",
         "/bin/orxcu port.a5 -s9600 -t8N1  -E '' --break '' --exit '' --service-only"},
        {"an access list of users only through the service",
         {.users = std::vector<std::string>{"alice"}},
         "a5",
         "/bin/orxcu port.a5 -s9600 -t8N1  -E '' --break '' --exit '' --service-only"},
        {"an empty access list of groups only through the service",
         {.groups = std::vector<std::string>{}},
         "a5",
         "/bin/orxcu port.a5 -s9600 -t8N1  -E '' --break '' --exit '' --service-only"},
        {"empty read-only lists keep the direct fallback",
         {.readonly_users = {}, .readonly_groups = {}},
         "a5",
         "/bin/orxcu port.a5 -s9600 -t8N1  -E '' --break '' --exit ''"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(console_command(c.port, c.key), c.command);
    }
}

TEST(Console, EscapeTextsReachTheClientUnchanged)
{
    const char* texts[] = {"'", "it's", "'~b'", "a'b'c", "$(echo injected)", "`id`", "\\", "\"", "; echo x", "~ ."};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const AsyncPort port{.escape_break = text, .escape_char = text, .escape_terminate = text};
        std::string command = console_command(port, "a5");
        const std::string client = "/bin/orxcu";
        ASSERT_TRUE(command.starts_with(client));
        command.replace(0, client.size(), "printf '[%s]'");
        const std::string t(text);
        EXPECT_EQ(run_shell(command),
                  "[port.a5][-s9600][-t8N1][-E][" + t + "][--break][" + t + "][--exit][" + t + "]");
    }
}

TEST(Console, BannerNamesUserPortAndPeer)
{
    EXPECT_EQ(console_banner("alice", "5", "192.0.2.7:50022", false),
              "User alice try connect to serial port.a5 from 192.0.2.7:50022\r\n\n");
    EXPECT_EQ(console_banner("alice", "5", "[2001:db8::1]:22", true),
              "\x1b[34mUser\x1b[0m \x1b[3;34malice\x1b[0m \x1b[34mtry connect to serial port.a\x1b[0m"
              "\x1b[34m5\x1b[0m \x1b[34mfrom\x1b[0m \x1b[34m[2001:db8::1]:22\x1b[0m\r\n\n");
}

TEST(Console, BannerColourRule)
{
    struct Case {
        const char* force;
        const char* no_color;
        const char* clicolor;
        bool tty;
        bool colour;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, true, true},
        {nullptr, nullptr, nullptr, false, false},
        {"1", nullptr, nullptr, false, true},
        {"", nullptr, nullptr, false, true},
        {"1", "1", "0", false, true},
        {"0", nullptr, nullptr, false, false},
        {"0", nullptr, nullptr, true, true},
        {nullptr, "1", nullptr, true, false},
        {nullptr, "", nullptr, true, false},
        {"0", "", nullptr, true, false},
        {nullptr, nullptr, "0", true, false},
        {nullptr, nullptr, "1", true, true},
        {nullptr, nullptr, "", true, true},
        {nullptr, nullptr, "1", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "CLICOLOR_FORCE=" << (c.force ? c.force : "(unset)") << " NO_COLOR="
                                          << (c.no_color ? c.no_color : "(unset)") << " CLICOLOR="
                                          << (c.clicolor ? c.clicolor : "(unset)") << " tty=" << c.tty);
        EXPECT_EQ(banner_colour_wanted(c.force, c.no_color, c.clicolor, c.tty), c.colour);
    }
}

TEST(Console, RefusalMessages)
{
    EXPECT_EQ(config_error_message("a5", "/etc/orxconfig", "No such file or directory (os error 2)"),
              "Error reading config for port a5 from /etc/orxconfig:\r\nNo such file or directory (os error 2)\r\n");
    EXPECT_EQ(encapsulation_message("a5"), "Port a5 encapsulation is not 'tamber-like-reverse-ssh'\r\n");
    EXPECT_EQ(adm_down_message("a05"), "Port a05 adm state is DOWN\r\n");
}

TEST(Console, APortNamingUsersOrGroupsIsOpenToThemAlone)
{
    struct Case {
        const char* what;
        std::optional<Names> users;
        std::optional<Names> groups;
        const char* account;
        Names account_groups;
        bool open;
    };
    const Case cases[] = {
        {"no lists: everyone", std::nullopt, std::nullopt, "mallory", {}, true},
        {"named user", Names{"alice", "bob"}, std::nullopt, "bob", {}, true},
        {"user not named", Names{"alice"}, std::nullopt, "bob", {"alice"}, false},
        {"names are whole and exact", Names{"alice"}, std::nullopt, "Alice", {}, false},
        {"a prefix is no name", Names{"alice"}, std::nullopt, "alic", {}, false},
        {"member of a named group", std::nullopt, Names{"ops", "wheel"}, "carol", {"carol", "wheel"}, true},
        {"member of no named group", std::nullopt, Names{"ops"}, "carol", {"carol", "users"}, false},
        {"either list lets in", Names{"alice"}, Names{"ops"}, "dave", {"ops"}, true},
        {"either list lets in, the other way", Names{"dave"}, Names{"ops"}, "dave", {}, true},
        {"a group named like the account is no user entry", Names{}, Names{"ops"}, "ops", {"staff"}, false},
        {"empty lists: no one", Names{}, Names{}, "alice", {"alice"}, false},
        {"an empty users list alone: no one", Names{}, std::nullopt, "alice", {"alice"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AsyncPort port;
        port.users = c.users;
        port.groups = c.groups;
        EXPECT_EQ(port_open_to(port, c.account, c.account_groups), c.open);
    }
    EXPECT_EQ(access_message("a5", "alice"), "Port a5 is not open to user alice\r\n");
}

// A group lookup that failed can only have hidden a membership: it lets nobody in through a group, and
// keeps the account read-only.
TEST(Console, AFailedGroupLookupClosesTheLists)
{
    const GroupLookup failed = tl::unexpected(Error{Error::Kind::system, ENOENT, "cannot look up group ops"});
    struct Case {
        const char* what;
        AsyncPort port;
        const char* account;
        GroupLookup groups;
        bool needs_lookup;
        bool result;
    };
    const auto access = [](std::optional<Names> users, std::optional<Names> groups) {
        AsyncPort port;
        port.users = std::move(users);
        port.groups = std::move(groups);
        return port;
    };
    const auto read_only = [](Names users, Names groups) {
        AsyncPort port;
        port.readonly_users = std::move(users);
        port.readonly_groups = std::move(groups);
        return port;
    };
    const Case open_cases[] = {
        {"member of a named group", access(std::nullopt, Names{"ops"}), "carol", Names{"ops"}, true, true},
        {"lookup failed", access(std::nullopt, Names{"ops"}), "carol", failed, true, false},
        {"lookup failed, named user", access(Names{"carol"}, Names{"ops"}), "carol", failed, false, true},
        {"lookup failed, another user named", access(Names{"alice"}, Names{"ops"}), "carol", failed, true, false},
        {"no lists, no lookup", access(std::nullopt, std::nullopt), "carol", failed, false, true},
    };
    for (const Case& c : open_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(access_needs_groups(c.port, c.account), c.needs_lookup);
        EXPECT_EQ(port_lets_in(c.port, c.account, c.groups), c.result);
    }
    const Case read_only_cases[] = {
        {"member of a read-only group", read_only({}, {"noc"}), "bob", Names{"noc"}, true, true},
        {"in no read-only group", read_only({}, {"noc"}), "bob", Names{}, true, false},
        {"lookup failed", read_only({}, {"noc"}), "bob", failed, true, true},
        {"named, no lookup", read_only({"bob"}, {"noc"}), "bob", Names{}, false, true},
        {"no read-only groups, no lookup", read_only({"alice"}, {}), "bob", failed, false, false},
        {"names are exact", read_only({"bob"}, {}), "BOB", Names{}, false, false},
    };
    for (const Case& c : read_only_cases) {
        SCOPED_TRACE(std::string("read-only: ") + c.what);
        EXPECT_EQ(read_only_needs_groups(c.port, c.account), c.needs_lookup);
        EXPECT_EQ(kept_read_only(c.port, c.account, c.groups), c.result);
    }
}

}  // namespace
}  // namespace orxd

#pragma GCC diagnostic pop
