/*
 * Tests parse_command_line through a helper that puts a program name in front of the given
 * arguments and captures what the parser writes to each stream. The result is a variant:
 * ServerOptions when the server should start, or an int exit status when it should stop. Help and
 * version give status 0 and write to standard output. A usage error gives status 1 and writes the
 * usage text to the error stream only.
 */
#include "cli.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace orxd {
namespace {

// Keeps both captured streams next to the result, so each test can check which stream received
// text.
struct Parsed {
    CommandLine result;
    std::string out;
    std::string err;
};

Parsed parse(std::vector<std::string> args)
{
    // The parser sees argv[0] as the program name, so the test's own arguments begin at index 1,
    // as on a real command line.
    args.insert(args.begin(), "orxd");
    std::vector<const char*> argv;
    // The pointers stay valid because args is not changed after this loop and lives until the call
    // returns.
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream out;
    std::ostringstream err;
    CommandLine r = parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
    return {r, out.str(), err.str()};
}

TEST(CommandLine, DefaultsWithoutOptions)
{
    auto p = parse({});
    auto* o = std::get_if<ServerOptions>(&p.result);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->config_path, "/etc/orxconfig");
    EXPECT_EQ(o->host_key_path, "/etc/ssh/ssh_host_ed25519_key");
    EXPECT_EQ(o->log_filter, "info");
    EXPECT_EQ(o->port, 22);
    EXPECT_FALSE(o->device_mode);
    EXPECT_FALSE(o->no_color);
}

TEST(CommandLine, AcceptedValues)
{
    struct Case {
        std::vector<std::string> args;
        std::uint16_t port;
        std::string config;
        bool orx;
    };
    // The port accepts a leading plus, leading zeros ("007" gives 7) and 0, up to 65535. The
    // config path is kept exactly as given, even when it is empty or has spaces. Both -o and --orx
    // set device mode.
    const Case cases[] = {
        {{"-p", "65535"}, 65535, "/etc/orxconfig", false},
        {{"--port=2222"}, 2222, "/etc/orxconfig", false},
        {{"--port", "+22"}, 22, "/etc/orxconfig", false},
        {{"-p", "0"}, 0, "/etc/orxconfig", false},
        {{"-p", "007"}, 7, "/etc/orxconfig", false},
        {{"--config-file", ""}, 22, "", false},
        {{"-c", " /x y "}, 22, " /x y ", false},
        {{"-o"}, 22, "/etc/orxconfig", true},
        {{"--orx", "--no-color", "--debug-level", "orxd=trace"}, 22, "/etc/orxconfig", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto p = parse(c.args);
        auto* o = std::get_if<ServerOptions>(&p.result);
        ASSERT_NE(o, nullptr) << p.err;
        EXPECT_EQ(o->port, c.port);
        EXPECT_EQ(o->config_path, c.config);
        EXPECT_EQ(o->device_mode, c.orx);
    }
}

TEST(CommandLine, RejectedWithStatusOne)
{
    // Each of these is refused: a port out of range, negative, hexadecimal, empty, or with stray
    // characters around it; any option given twice, including once in short form and once in long
    // form; an unknown option; a positional argument; and -c without a value.
    const std::vector<std::string> cases[] = {
        {"-p", "65536"}, {"-p", "-1"},    {"-p", "22a"},         {"-p", ""},         {"-p", " 22"},
        {"-p", "0x16"},  {"-p", "1", "-p", "2"}, {"--orx", "--orx"}, {"-o", "--orx"}, {"--no-color", "--no-color"},
        {"--bogus"},     {"positional"},  {"-c"},                {"-c", "a", "-c", "b"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        auto p = parse(args);
        auto* status = std::get_if<int>(&p.result);
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(*status, 1);
        EXPECT_NE(p.err.find("Usage"), std::string::npos);
        // A usage error leaves standard output empty.
        EXPECT_TRUE(p.out.empty());
    }
}

TEST(CommandLine, HelpAndVersionGoToStandardOutput)
{
    auto v = parse({"-V"});
    EXPECT_EQ(std::get<int>(v.result), 0);
    EXPECT_EQ(v.out, "orxd 0.1.6\n");
    EXPECT_EQ(std::get<int>(parse({"--version"}).result), 0);

    auto h = parse({"--help"});
    EXPECT_EQ(std::get<int>(h.result), 0);
    // Only these fragments are looked for, so any layout of the help text around them passes.
    for (const char* text : {"SSH server with Tamber Reverse SSH console access implementation", "Path to the config file",
                             "Listen port", "Path to ed25519 key", "Set when server run on ORX device",
                             "No color in log messages", "Debug level", "--config-file", "--secret-key", "--debug-level"}) {
        EXPECT_NE(h.out.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(std::get<int>(parse({"-h"}).result), 0);
}

}  // namespace
}  // namespace orxd
