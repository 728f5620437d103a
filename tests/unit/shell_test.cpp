/*
 * Tests how the session shell is chosen. tacacs_login decides, from device mode and an environment
 * list, whether the login counts as TACPLUS_AUTH. shell_command turns the mode, that flag and the
 * account name into a program and its arguments. The last test runs the generated command line
 * through /bin/sh with the appliance shell's path replaced by printf, so the shell's own parsing
 * shows whether the account name arrives as one intact argument.
 */
#include "shell.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orxd {
namespace {

using testing_support::command_output;
using testing_support::run_shell;

// The cases pin the rule down: it applies only in device mode, only the first entry named exactly
// TACPLUS_AUTH counts, and its value must be exactly "1". An entry without "=" is skipped rather
// than taken as that first entry.
TEST(Shell, TacacsLoginReadsTheFirstTacplusAuthEntry)
{
    using Env = std::vector<std::string>;
    struct Case {
        const char* what;
        bool device_mode;
        std::optional<Env> env;
        bool tacacs;
    };
    const Case cases[] = {
        {"set to 1", true, Env{"TACPLUS_AUTH=1"}, true},
        {"among other entries", true, Env{"PATH=/bin", "USER=alice", "TACPLUS_AUTH=1", "X=y"}, true},
        {"not on a device", false, Env{"TACPLUS_AUTH=1"}, false},
        {"absent list", true, std::nullopt, false},
        {"empty list", true, Env{}, false},
        {"no such entry", true, Env{"PATH=/bin"}, false},
        {"set to 0", true, Env{"TACPLUS_AUTH=0"}, false},
        {"set to yes", true, Env{"TACPLUS_AUTH=yes"}, false},
        {"set to empty", true, Env{"TACPLUS_AUTH="}, false},
        {"value with more", true, Env{"TACPLUS_AUTH=1=1"}, false},
        {"value 11", true, Env{"TACPLUS_AUTH=11"}, false},
        {"first entry wins over a later 1", true, Env{"TACPLUS_AUTH=0", "TACPLUS_AUTH=1"}, false},
        {"first entry wins over a later 0", true, Env{"TACPLUS_AUTH=1", "TACPLUS_AUTH=0"}, true},
        {"name is case-sensitive", true, Env{"tacplus_auth=1"}, false},
        {"name must match whole", true, Env{"TACPLUS_AUTH_X=1", "X_TACPLUS_AUTH=1"}, false},
        {"name with a letter more", true, Env{"TACPLUS_AUTHX=1", "OTHER=1"}, false},
        {"entry without =", true, Env{"TACPLUS_AUTH", "TACPLUS_AUTH=1"}, true},
        {"value not UTF-8", true, Env{"TACPLUS_AUTH=1\xff"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An absent list is passed as a null pointer, which must give false just as an empty list
        // does.
        EXPECT_EQ(tacacs_login(c.device_mode, c.env ? &*c.env : nullptr), c.tacacs);
    }
}

TEST(Shell, CommandByModeAndLogin)
{
    struct Case {
        bool device_mode;
        bool tacacs;
        const char* account;
        const char* program;
        std::vector<std::string> args;
    };
    // Outside device mode the flag makes no difference and su gets the account after "--", so a
    // name such as "-c" stays an account name. In device mode the account is single-quoted with
    // each ' written as '\'', so o'neil becomes 'o'\''neil'.
    const Case cases[] = {
        {false, false, "alice", "su", {"-l", "--", "alice"}},
        {false, true, "alice", "su", {"-l", "--", "alice"}},
        {false, false, "-c", "su", {"-l", "--", "-c"}},
        {true, false, "alice", "/bin/sh", {"-c", "/usr/sbin/orxsh"}},
        {true, true, "alice", "/bin/sh", {"-c", "/usr/sbin/orxsh --tac_user='alice'"}},
        {true, true, "o'neil", "/bin/sh", {"-c", "/usr/sbin/orxsh --tac_user='o'\\''neil'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.device_mode << c.tacacs << c.account);
        const Command command = shell_command(c.device_mode, c.tacacs, c.account);
        EXPECT_EQ(command.program, c.program);
        EXPECT_EQ(command.args, c.args);
    }
}

TEST(Shell, AccountNameReachesTheApplianceShellAsOneArgument)
{
    // The names cover separators, expansions, command substitution, quotes, a backslash, a tab, a
    // newline, a glob and a leading dash.
    const char* names[] = {"alice", "john smith", "o'neil", "''", "a;echo injected", "$HOME", "${IFS}x",
                           "`id`", "$(id)", "back\\slash", "\"quoted\"", "tab\there", "line\nbreak", "*", "-x"};
    const std::string shell = "/usr/sbin/orxsh";
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const Command command = shell_command(true, true, name);
        ASSERT_EQ(command.args.size(), 2U);
        std::string text = command.args[1];
        ASSERT_TRUE(text.starts_with(shell));
        // Only the shell path is swapped, so the generated quoting is kept. printf repeats '[%s]'
        // for each argument it receives, so a name split in two, such as "john smith", would print
        // "[--tac_user=john][smith]" instead of one bracketed string.
        text.replace(0, shell.size(), "printf '[%s]'");
        EXPECT_EQ(run_shell(text), std::string("[--tac_user=") + name + "]");
    }
}

}  // namespace
}  // namespace orxd
