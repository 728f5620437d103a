/*
 * Tests decide_console_login. It takes a ConsoleLogin, the result of loading the requested port,
 * and the account's groups, and returns either a ConsoleRefusal with the text for the client or a
 * ConsoleProgram to run. The refusal cases load a real file through load_port_config, so load
 * errors and policy checks go through the same path. The admission cases build AsyncPort values
 * directly and check the command, the shell invocation, the environment, the banner and the log
 * line. access_needs_groups reports whether a port's decision depends on the account's groups.
 */
#include "config/console_login.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/port_config.hpp"
#include "config/console.hpp"
#include "config_file_fixture.hpp"

namespace orxd {
namespace {

using Names = std::vector<std::string>;

// The peer text appears in the banner and the log line. The connection text is passed on unchanged
// as SSH_CONNECTION.
constexpr const char* kPeer = "192.0.2.7:50022";
constexpr const char* kSshConnection = "192.0.2.7 50022 192.0.2.1 22";

// Peer, connection and colour are fixed here, so cases differ only in account, port, config path
// and device mode. Port "5" is looked up as key a5.
ConsoleLogin login_of(std::string_view account, std::string_view console_port, std::string_view config_path,
                      bool device_mode)
{
    return ConsoleLogin{.account = account,
                        .console_port = console_port,
                        .peer = kPeer,
                        .ssh_connection = kSshConnection,
                        .config_path = config_path,
                        .device_mode = device_mode,
                        .colour = false};
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// expanded again. Every "{config}" in a message becomes the file's path.
std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Every way a console login is refused, with the configuration file the daemon would read: the texts
// the client gets, through the real loader and its helper.
class ConsoleLoginRefusal : public ConfigFileFixture {};

TEST_F(ConsoleLoginRefusal, EveryRefusalText)
{
    struct Case {
        const char* what;
        bool device_mode;
        const char* config;  // nullptr: there is no file
        const char* account;
        Names account_groups;
        const char* message;  // "{config}" stands for the file's path
    };
    // Load errors come first, then the access lists, so an account the port is not open to learns
    // nothing more. In device mode a wrong encapsulation is reported before adm state. The
    // encapsulation match is case-sensitive, and an empty users list admits no one.
    const Case cases[] = {
        {"missing file",
         false,
         nullptr,
         "alice",
         {},
         "Error reading config for port a5 from {config}:\r\nNo such file or directory (os error 2)\r\n"},
        {"syntax error",
         false,
         "{ port = { a5 = { baudrate = } }",
         "alice",
         {},
         "Error reading config for port a5 from {config}:\r\nsyntax error: {config}:1: unexpected symbol near '{'\r\n"},
        {"runtime error",
         false,
         "error(\"boom\")",
         "alice",
         {},
         "Error reading config for port a5 from {config}:\r\nruntime error: {config}:1: boom\r\n"},
        {"no such port",
         false,
         "{ port = { a6 = {} } }",
         "alice",
         {},
         "Error reading config for port a5 from {config}:\r\nerror converting Lua nil to table\r\n"},
        {"bad speed",
         false,
         "{ port = { a5 = { baudrate = 9601 } } }",
         "alice",
         {},
         "Error reading config for port a5 from {config}:\r\ndeserialize error: invalid value: 9601, expected one "
         "of: 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400\r\n"},
        {"adm state down",
         false,
         "{ port = { a5 = { [\"adm-state\"] = \"down\" } } }",
         "alice",
         {},
         "Port a5 adm state is DOWN\r\n"},
        {"device mode, no encapsulation",
         true,
         "{ port = { a5 = { adm_state = \"up\" } } }",
         "alice",
         {},
         "Port a5 encapsulation is not 'tamber-like-reverse-ssh'\r\n"},
        {"device mode, another encapsulation",
         true,
         "{ port = { a5 = { encapsulation = \"Tamber-like-reverse-ssh\" } } }",
         "alice",
         {},
         "Port a5 encapsulation is not 'tamber-like-reverse-ssh'\r\n"},
        {"device mode, both checks fail: the encapsulation is told",
         true,
         "{ port = { a5 = { [\"adm-state\"] = \"down\" } } }",
         "alice",
         {},
         "Port a5 encapsulation is not 'tamber-like-reverse-ssh'\r\n"},
        {"device mode, adm state down",
         true,
         "{ port = { a5 = { [\"adm-state\"] = \"down\", encapsulation = \"tamber-like-reverse-ssh\" } } }",
         "alice",
         {},
         "Port a5 adm state is DOWN\r\n"},
        {"user not named",
         false,
         "{ port = { a5 = { users = { \"bob\" } } } }",
         "alice",
         {"alice"},
         "Port a5 is not open to user alice\r\n"},
        {"member of no named group",
         false,
         "{ port = { a5 = { groups = { \"ops\" } } } }",
         "alice",
         {"alice", "staff"},
         "Port a5 is not open to user alice\r\n"},
        // An account the port is not open to learns nothing of the port's state.
        {"access before adm state",
         false,
         "{ port = { a5 = { users = { \"bob\" }, [\"adm-state\"] = \"down\" } } }",
         "alice",
         {},
         "Port a5 is not open to user alice\r\n"},
        {"access before encapsulation",
         true,
         "{ port = { a5 = { users = { \"bob\" } } } }",
         "alice",
         {},
         "Port a5 is not open to user alice\r\n"},
        {"the name as the client chose it",
         false,
         "{ port = { a5 = { users = {} } } }",
         "ali\x1b[2Kce",
         {},
         "Port a5 is not open to user ali\x1b[2Kce\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The file is removed first so that a case without a config finds no file, not the one the
        // previous case wrote.
        std::filesystem::remove(path_);
        if (c.config != nullptr) write(c.config);
        // Key a5 matches the "5" passed to login_of below.
        const Result<AsyncPort> port = load_port_config(path_, "a5");
        const ConsoleDecision decision =
            decide_console_login(login_of(c.account, "5", path_, c.device_mode), port, c.account_groups);
        const auto* refusal = std::get_if<ConsoleRefusal>(&decision);
        ASSERT_NE(refusal, nullptr);
        EXPECT_EQ(refusal->message, replace_all(c.message, "{config}", path_));
    }
}

// An admitted login gets the console client, started by a shell that gives way to it, behind the banner.
TEST(ConsoleLogin, WhoIsAdmittedAndWhatTheyGet)
{
    struct Case {
        const char* what;
        ConsoleLogin login;
        AsyncPort port;
        Names account_groups;
        const char* command;
        Names environment;
        const char* banner;
        const char* log_line;
    };
    // A default AsyncPort has speed 9600, 8N1, empty escapes and no access lists, which is what
    // the defaults case expects.
    AsyncPort device_port;
    device_port.encapsulation = "tamber-like-reverse-ssh";
    AsyncPort named_user;
    named_user.users = Names{"bob", "alice"};
    AsyncPort named_group;
    named_group.groups = Names{"wheel", "ops"};
    AsyncPort line;
    line.baudrate = 115200;
    line.parity = Parity::even;
    line.flow_control = FlowControl::none;
    line.stopbits = 2;
    line.databits = 7;
    line.escape_char = "it's";
    ConsoleLogin unknown_connection = login_of("alice", "5", "/etc/orxconfig", false);
    // With an empty connection text, no SSH_CONNECTION variable is set at all.
    unknown_connection.ssh_connection = "";
    ConsoleLogin coloured = login_of("alice", "5", "/etc/orxconfig", false);
    coloured.colour = true;

    // Default flow control leaves its flag slot empty, so two spaces separate -t8N1 and -E.
    const char* const kDefaultCommand = "/bin/orxcu port.a5 -s9600 -t8N1  -E '' --break '' --exit ''";
    // A port with access lists is never opened by the client itself: only the service enforces them.
    const char* const kServiceOnlyCommand =
        "/bin/orxcu port.a5 -s9600 -t8N1  -E '' --break '' --exit '' --service-only";
    // USER and LOGNAME are both the account name, followed by SSH_CONNECTION when it is known.
    const Names kAlice = {"USER=alice", "LOGNAME=alice", std::string("SSH_CONNECTION=") + kSshConnection};
    // The client's banner ends in \r\n\n and the log line in \n\n.
    const char* const kBanner = "User alice try connect to serial port.a5 from 192.0.2.7:50022\r\n\n";
    const char* const kLogLine = "User alice try connect to serial port.a5 from 192.0.2.7:50022\n\n";
    // Port "05" is not normalised: it becomes port.a05, a different port from a5. When colour is
    // set, the banner wraps its words in escape sequences, but the log line stays plain.
    const Case cases[] = {
        {"defaults",
         login_of("alice", "5", "/etc/orxconfig", false),
         {},
         {},
         kDefaultCommand,
         kAlice,
         kBanner,
         kLogLine},
        {"device mode with the encapsulation",
         login_of("alice", "5", "/etc/orxconfig", true),
         device_port,
         {},
         kDefaultCommand,
         kAlice,
         kBanner,
         kLogLine},
        {"named in users",
         login_of("alice", "5", "/etc/orxconfig", false),
         named_user,
         {},
         kServiceOnlyCommand,
         kAlice,
         kBanner,
         kLogLine},
        {"member of a named group",
         login_of("alice", "5", "/etc/orxconfig", false),
         named_group,
         {"alice", "ops"},
         kServiceOnlyCommand,
         kAlice,
         kBanner,
         kLogLine},
        {"the line settings and a quoted escape",
         login_of("alice", "5", "/etc/orxconfig", false),
         line,
         {},
         "/bin/orxcu port.a5 -s115200 -t7E2 --nohwfc -E 'it'\\''s' --break '' --exit ''",
         kAlice,
         kBanner,
         kLogLine},
        {"leading zeros name another port",
         login_of("alice", "05", "/etc/orxconfig", false),
         {},
         {},
         "/bin/orxcu port.a05 -s9600 -t8N1  -E '' --break '' --exit ''",
         kAlice,
         "User alice try connect to serial port.a05 from 192.0.2.7:50022\r\n\n",
         "User alice try connect to serial port.a05 from 192.0.2.7:50022\n\n"},
        {"connection not known: no SSH_CONNECTION",
         unknown_connection,
         {},
         {},
         kDefaultCommand,
         {"USER=alice", "LOGNAME=alice"},
         kBanner,
         kLogLine},
        {"a coloured banner, a plain log line",
         coloured,
         {},
         {},
         kDefaultCommand,
         kAlice,
         "\x1b[34mUser\x1b[0m \x1b[3;34malice\x1b[0m \x1b[34mtry connect to serial port.a\x1b[0m\x1b[34m5\x1b[0m "
         "\x1b[34mfrom\x1b[0m \x1b[34m192.0.2.7:50022\x1b[0m\r\n\n",
         kLogLine},
        // The client gets its name back as it chose it; the log shows it escaped, as every record does.
        {"control characters in the name",
         login_of("ali\r\n\x1b[2Kce", "5", "/etc/orxconfig", false),
         {},
         {},
         kDefaultCommand,
         {"USER=ali\r\n\x1b[2Kce", "LOGNAME=ali\r\n\x1b[2Kce", std::string("SSH_CONNECTION=") + kSshConnection},
         "User ali\r\n\x1b[2Kce try connect to serial port.a5 from 192.0.2.7:50022\r\n\n",
         "User ali\\r\\n\\u{1b}[2Kce try connect to serial port.a5 from 192.0.2.7:50022\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ConsoleDecision decision = decide_console_login(c.login, c.port, c.account_groups);
        const auto* program = std::get_if<ConsoleProgram>(&decision);
        ASSERT_NE(program, nullptr) << std::get<ConsoleRefusal>(decision).message;
        EXPECT_EQ(program->command, c.command);
        EXPECT_EQ(program->path, "/bin/sh");
        // The shell runs "exec <command>", so it is replaced by the console client instead of
        // staying as its parent.
        EXPECT_EQ(program->args, (Names{"-c", std::string("exec ") + c.command}));
        EXPECT_EQ(program->environment, c.environment);
        EXPECT_EQ(program->banner, c.banner);
        EXPECT_EQ(program->log_line, c.log_line);
    }
}

TEST(ConsoleLogin, OnlyAPortWhoseGroupsDecideNeedsTheAccountsGroups)
{
    // Groups are needed only when the port has a groups list, even an empty one, and the account
    // is not already named in users. Here bob is not named and groups is set, so the result is
    // true.
    AsyncPort port;
    EXPECT_FALSE(access_needs_groups(port, "alice"));
    port.users = Names{"alice"};
    EXPECT_FALSE(access_needs_groups(port, "alice"));
    port.groups = Names{};
    EXPECT_FALSE(access_needs_groups(port, "alice"));  // let in by name: no lookup to wait on or fail
    EXPECT_TRUE(access_needs_groups(port, "bob"));
}

}  // namespace
}  // namespace orxd
