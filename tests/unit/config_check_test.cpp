/*
 * Tests check_port, which loads one port from a configuration file into a PortCheck, and
 * render_check, which turns that into an aligned text report. A PortCheck holds the resolved
 * settings, the console command, any refusal text, and user and group names unknown on this
 * system. Each test first writes a fresh file through the fixture. A port attaches when there is
 * no refusal. A refused port has an empty command, and a port that failed to load has no settings
 * either. list_port_keys and render_file_failure cover a file that cannot be read at all.
 */
#include "config/config_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "config_file_fixture.hpp"
#include "config/port_config.hpp"

namespace orxd {
namespace {

class ConfigCheck : public ConfigFileFixture {};

TEST_F(ConfigCheck, APortThatAttachesShowsItsSettingsAndTheConsoleCommand)
{
    // Hyphenated and underscored keys are both read. The nested table under the encapsulation's
    // name overrides the port's own values, so the speed shown is 115200, not 9600.
    write(R"({ port = { a1 = { baudrate = 9600, ["flow-control"] = "none", ["escape-char"] = "^]",
                               escape_terminate = ".", ["tamber-like-reverse-ssh"] = { baudrate = 115200 } } } })");
    const PortCheck check = check_port(path_, "a1", false);
    EXPECT_TRUE(check.attaches());
    // The command takes -s for the speed and -t for data bits, parity letter and stop bits (8N1).
    // Flow control "none" gives --nohwfc. The three escape settings follow -E, --break and --exit,
    // each in single quotes. The login name "<account>:1" comes from the digits after the "a" in
    // the key a1.
    EXPECT_EQ(check.command, "/bin/orxcu port.a1 -s115200 -t8N1 --nohwfc -E '^]' --break '' --exit '.'");
    EXPECT_EQ(render_check(check),
              "port a1 (login name <account>:1)\n"
              "  adm-state         up\n"
              "  baudrate          115200\n"
              "  parity            none\n"
              "  flow-control      none\n"
              "  stopbits          1\n"
              "  databits          8\n"
              "  escape-break      \"\"\n"
              "  escape-char       \"^]\"\n"
              "  escape-terminate  \".\"\n"
              "  encapsulation     \"\"\n"
              "  console command   /bin/orxcu port.a1 -s115200 -t8N1 --nohwfc -E '^]' --break '' --exit '.'\n");
}

TEST_F(ConfigCheck, ThePortServiceSettingsAreShownWhereTheFileSetsThem)
{
    // These service settings appear in the report only when the file sets them. List entries are
    // double-quoted and joined with ", ", and the apostrophe in a name is shown unchanged.
    write(R"({ port = { a1 = { history_size = 4096, ["account-slots"] = 4, ["readonly-users"] = { "bob", "o'neil" },
                               readonly_groups = { "noc" } } } })");
    const std::string shown = render_check(check_port(path_, "a1", false));
    EXPECT_NE(shown.find("  history-size      4096\n"
                         "  account-slots     4\n"
                         "  readonly-users    \"bob\", \"o'neil\"\n"
                         "  readonly-groups   \"noc\"\n"),
              std::string::npos)
        << shown;
}

TEST_F(ConfigCheck, RefusalsAreTheMessagesTheClientGets)
{
    write(R"({ port = { a2 = { ["adm-state"] = "down", encapsulation = "tamber-like-reverse-ssh" },
                        a3 = { baudrate = 9601 }, a4 = {} } })");
    struct Case {
        const char* key;
        bool device_mode;
        std::string refusal;
        bool settings;
    };
    const Case cases[] = {
        {"a2", false, "Port a2 adm state is DOWN\r\n", true},
        {"a4", true, "Port a4 encapsulation is not 'tamber-like-reverse-ssh'\r\n", true},
        {"a3", false,
         "Error reading config for port a3 from " + path_ +
             ":\r\ndeserialize error: invalid value: 9601, expected one of: 300, 600, 1200, 2400, 4800, 9600, "
             "19200, 38400, 57600, 115200, 230400\r\n",
         false},
        {"a9", false, "Error reading config for port a9 from " + path_ + ":\r\nerror converting Lua nil to table\r\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const PortCheck check = check_port(path_, c.key, c.device_mode);
        ASSERT_TRUE(check.refusal);
        EXPECT_EQ(*check.refusal, c.refusal);
        EXPECT_EQ(static_cast<bool>(check.settings), c.settings);
        EXPECT_EQ(check.command, "");
    }
    EXPECT_TRUE(check_port(path_, "a4", false).attaches());

    // In the report, the refusal's \r\n becomes a plain newline and the continuation is indented
    // to the value column.
    const std::string rendered = render_check(check_port(path_, "a9", false));
    EXPECT_EQ(rendered, "port a9 (login name <account>:9)\n"
                        "  refused           Error reading config for port a9 from " + path_ + ":\n"
                        "                    error converting Lua nil to table\n");
}

TEST_F(ConfigCheck, ControlCharactersAreShownNotSentToTheTerminal)
{
    write("{ a1 = { escape_char = '\\029', escape_break = '\\027[2J' } }");
    const std::string rendered = render_check(check_port(path_, "a1", false));
    EXPECT_EQ(rendered.find('\x1b'), std::string::npos) << rendered;
    EXPECT_EQ(rendered.find('\x1d'), std::string::npos) << rendered;
    EXPECT_NE(rendered.find("  escape-char       \"\\u{1d}\"\n"), std::string::npos) << rendered;
    EXPECT_NE(rendered.find("  console command   \"/bin/orxcu port.a1 -s9600 -t8N1  -E '\\u{1d}' --break "
                            "'\\u{1b}[2J' --exit ''\"\n"),
              std::string::npos)
        << rendered;
}

TEST_F(ConfigCheck, QuotesAndBackslashesInTheCommandAreShownAsTheShellGetsThem)
{
    // The command is built for the shell with single quotes. An embedded single quote becomes
    // '\'', while a backslash and a double quote stay as they are. Without control characters the
    // command is shown unquoted.
    write(R"({ a1 = { escape_char = "it's", escape_break = "\\", escape_terminate = '"' } })");
    const std::string rendered = render_check(check_port(path_, "a1", false));
    EXPECT_NE(rendered.find("  console command   /bin/orxcu port.a1 -s9600 -t8N1  -E 'it'\\''s' --break '\\' "
                            "--exit '\"'\n"),
              std::string::npos)
        << rendered;
}

TEST_F(ConfigCheck, WhoMayAttachIsShownAndNamesUnknownHereAreWarnedAbout)
{
    // root and its group exist on every system; the other names on none.
    write(R"({ a1 = { users = { "root", "no-such-user.orxd" }, groups = { "no-such-group.orxd", "root" } },
               a2 = { users = {} }, a3 = {} })");
    // Names unknown on this system do not stop the port from attaching. They show up as warnings
    // after the lists, users first, each in file order.
    const PortCheck check = check_port(path_, "a1", false);
    EXPECT_TRUE(check.attaches());
    EXPECT_EQ(check.unknown_users, std::vector<std::string>{"no-such-user.orxd"});
    EXPECT_EQ(check.unknown_groups, std::vector<std::string>{"no-such-group.orxd"});
    const std::string rendered = render_check(check);
    EXPECT_NE(rendered.find("  encapsulation     \"\"\n"
                            "  users             \"root\", \"no-such-user.orxd\"\n"
                            "  groups            \"no-such-group.orxd\", \"root\"\n"
                            "  warning           no user \"no-such-user.orxd\" on this system\n"
                            "  warning           no group \"no-such-group.orxd\" on this system\n"
                            "  console command   "),
              std::string::npos)
        << rendered;
    // An empty users list is shown as "(none)", while a port with no list at all gets no users or
    // groups line.
    EXPECT_NE(render_check(check_port(path_, "a2", false)).find("  users             (none)\n"), std::string::npos);
    const std::string open = render_check(check_port(path_, "a3", false));
    EXPECT_EQ(open.find("users"), std::string::npos) << open;
    EXPECT_EQ(open.find("groups"), std::string::npos) << open;
}

TEST_F(ConfigCheck, AFileThatFailsAsAWholeIsShownOnce)
{
    // An incomplete file makes list_port_keys fail. The failure is shown once for the whole file,
    // with a<N> in place of a port key.
    write("{ port = ");
    auto keys = list_port_keys(path_);
    ASSERT_FALSE(keys);
    EXPECT_EQ(render_file_failure(path_, keys.error()),
              path_ + ": every console login is refused:\n"
                      "  Error reading config for port a<N> from " + path_ + ":\n"
                      "  syntax error: " + path_ + ":1: unexpected symbol near '{'\n");
}

}  // namespace
}  // namespace orxd
