/*
 * Tests the logging filter and record layout. A spec of comma-separated directives is parsed into
 * a Filter, which decides for each level and target whether a record is enabled, and whether its
 * message passes an optional regex. format_record turns a time, level, target and message into one
 * text line, with or without terminal colour codes. The local parse wrapper collects the problems
 * Filter::parse reports through its callback, so tests can count them.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace orxd::log {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

// Forwards to Filter::parse with a callback that appends each reported problem to the vector; a
// null vector drops them.
Filter parse(std::string_view spec, std::vector<std::string>* problems = nullptr)
{
    return Filter::parse(spec, [&](std::string_view p) {
        if (problems != nullptr) problems->emplace_back(p);
    });
}

struct FilterCase {
    const char* spec;
    Level level;
    const char* target;
    bool expected;
};

TEST(LogFilter, DirectivesDecideByLongestTargetPrefix)
{
    // A bare level sets the level for every target, and level names ignore case. "target=level"
    // also covers targets it prefixes, and the longest matching directive decides, so
    // orxd::secret=off beats orxd=trace. A target with no level, or with an empty one, enables
    // trace. An empty spec enables nothing. Spaces around names and levels are ignored.
    const FilterCase cases[] = {
        {"info", Level::info, "orxd", true},
        {"info", Level::debug, "orxd", false},
        {"info", Level::error, "libssh", true},
        {"INFO", Level::info, "orxd", true},
        {"Debug", Level::debug, "orxd::pty", true},
        {"off", Level::error, "orxd", false},
        {"orxd=debug", Level::debug, "orxd::secret", true},
        {"orxd=debug", Level::error, "libssh", false},
        {"orxd", Level::trace, "orxd::pty", true},
        {"warn,orxd::pty=trace", Level::trace, "orxd::pty", true},
        {"warn,orxd::pty=trace", Level::info, "orxd", false},
        {"warn,orxd::pty=trace", Level::warn, "orxd", true},
        {"orxd=trace,orxd::secret=off", Level::error, "orxd::secret", false},
        {"orxd=trace,orxd::secret=off", Level::trace, "orxd::pty", true},
        {"orxd=info,orxd=debug", Level::debug, "orxd", true},
        {"", Level::error, "orxd", false},
        {"orxd=", Level::trace, "orxd", true},
        {" orxd = warn ", Level::warn, "orxd", true},
    };
    for (const auto& c : cases) {
        // Rows have no names of their own, so the spec and target label any failure.
        SCOPED_TRACE(std::string(c.spec) + " / " + c.target);
        EXPECT_EQ(parse(c.spec).enabled(c.level, c.target), c.expected);
    }
}

TEST(LogFilter, InvalidDirectivesAreReportedAndSkipped)
{
    std::vector<std::string> problems;
    // "orxd=loud" (unknown level) and "a=b=c" (two equals signs) each give one problem; "debug"
    // still applies, so debug passes and trace does not.
    Filter f = parse("orxd=loud,a=b=c,debug", &problems);
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_NE(problems[0].find("loud"), std::string::npos);
    EXPECT_TRUE(f.enabled(Level::debug, "orxd"));
    EXPECT_FALSE(f.enabled(Level::trace, "orxd"));
}

TEST(LogFilter, RegexRestrictsMessages)
{
    // The text after '/' is a regex on the message; the ^ anchor makes "Disconnected ..." fail.
    Filter f = parse("info/^Connected from \\d");
    EXPECT_TRUE(f.message_passes("Connected from 192.0.2.7:4133"));
    EXPECT_FALSE(f.message_passes("Disconnected from 192.0.2.7:4133"));
    EXPECT_TRUE(parse("info").message_passes("anything"));

    std::vector<std::string> problems;
    // A regex that does not compile is reported once and dropped: the level part still holds and
    // every message passes.
    Filter bad = parse("info/([", &problems);
    EXPECT_EQ(problems.size(), 1u);
    EXPECT_TRUE(bad.enabled(Level::info, "orxd"));
    EXPECT_TRUE(bad.message_passes("anything"));
}

TEST(LogRecord, LayoutPadsLevelAndIndentsContinuationLines)
{
    auto when = sys_days{std::chrono::year{2025} / 1 / 5} + 14h + 3min + 9s;
    // Level names are padded to five characters, so INFO and WARN get two spaces before the
    // target. Continuation lines are indented by four spaces. Every record ends in a newline, even
    // with an empty message.
    EXPECT_EQ(format_record(when, Level::info, "orxd", "hello", false), "[2025-01-05T14:03:09Z INFO  orxd] hello\n");
    EXPECT_EQ(format_record(when, Level::warn, "orxd::secret", "a\nb\nc", false),
              "[2025-01-05T14:03:09Z WARN  orxd::secret] a\n    b\n    c\n");
    EXPECT_EQ(format_record(when, Level::error, "x", "", false), "[2025-01-05T14:03:09Z ERROR x] \n");
    EXPECT_EQ(format_record(when, Level::trace, "x", "m", false), "[2025-01-05T14:03:09Z TRACE x] m\n");
}

TEST(LogRecord, ColourOnlyOnBracketsAndLevel)
{
    auto when = sys_days{std::chrono::year{2025} / 1 / 5};
    // Only the brackets and the level name are wrapped in escape codes, each closed by the \x1b[0m
    // reset; the padding after INFO stays outside the colour.
    EXPECT_EQ(format_record(when, Level::error, "orxd", "m", true),
              "\x1b[90m[\x1b[0m2025-01-05T00:00:00Z \x1b[1;31mERROR\x1b[0m orxd\x1b[90m]\x1b[0m m\n");
    EXPECT_EQ(format_record(when, Level::info, "orxd", "m", true),
              "\x1b[90m[\x1b[0m2025-01-05T00:00:00Z \x1b[32mINFO\x1b[0m  orxd\x1b[90m]\x1b[0m m\n");
}

}  // namespace
}  // namespace orxd::log
