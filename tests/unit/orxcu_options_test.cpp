/*
 * Checks the orxcu command-line parser against tables of accepted and refused argument lists, and
 * the escape-character parser together with the visible() rendering used in its messages. Each
 * accepted list goes through parse_command_line and its Options are compared field by field, with
 * the line settings compared through describe(). Refused lists are compared by the leading part of
 * the error text only. Help and version requests are checked to win over any other argument. The
 * escape tests tie parse_escape_char and visible() together, so that each control character
 * rendered visibly parses back to itself.
 */
#include "orxcu/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orxcu {
namespace {

// Wraps parse_command_line so each test can hand in a braced list of string literals, which
// outlive every view taken of them.
Result<CommandLine> parse(std::vector<std::string_view> args)
{
    return parse_command_line(args);
}

// One accepted argument list and the values its parse must yield; most rows give seven values, so
// service_only keeps its false default by aggregate initialization.
struct Accepted {
    std::vector<std::string_view> args;
    std::string port;
    std::string line;  // describe(): "9600 8N1"
    bool hardware_flow;
    // Empty means no escape character; the table expects that from an empty -E value and from no
    // -E at all.
    std::optional<unsigned char> escape;
    std::string break_sequence;
    std::string exit_sequence;
    bool service_only = false;
};

TEST(OrxcuCommandLine, AcceptsWhatOrxdWritesAndTheUsualSpellings)
{
    // The port.x row shows the defaults: 9600 8N1, hardware flow on, no escape, empty sequences.
    // "6e2" comes back as "6E2", so the parity letter is accepted in either case. "--exit=" sets
    // an empty sequence through the attached form. A "--" ends the options, so a later name is
    // taken as the port even when it looks otherwise.
    const Accepted cases[] = {
        // /bin/sh -c "orxcu port.a1 -s9600 -t8N1  -E '' --break '' --exit ''": the empty flow word vanishes,
        // the quoted empty escapes stay as empty arguments
        {{"port.a1", "-s9600", "-t8N1", "-E", "", "--break", "", "--exit", ""},
         "port.a1",
         "9600 8N1",
         true,
         {},
         "",
         ""},
        {{"port.a5", "-s115200", "-t7E2", "--nohwfc", "-E", "^]", "--break", "b", "--exit", "."},
         "port.a5",
         "115200 7E2",
         false,
         0x1d,
         "b",
         "."},
        {{"port.a12", "-s300", "-t5O1", "-E", "~", "--break", "brk", "--exit", "bye"},
         "port.a12",
         "300 5O1",
         true,
         '~',
         "brk",
         "bye"},
        // defaults, separate and attached values, any order
        {{"port.x"}, "port.x", "9600 8N1", true, {}, "", ""},
        {{"-s", "57600", "-t", "6e2", "port.a1", "-E^A", "--break=-", "--exit="},
         "port.a1",
         "57600 6E2",
         true,
         0x01,
         "-",
         ""},
        {{"--nohwfc", "--", "port.a_b-c.1"}, "port.a_b-c.1", "9600 8N1", false, {}, "", ""},
        // a value that looks like an option is still the value
        {{"port.a1", "--exit", "--break", "--break", "-s"}, "port.a1", "9600 8N1", true, {}, "-s", "--break"},
        // a port with read-only or access lists: through the port service only
        {{"port.a3", "-s9600", "-t8N1", "--nohwfc", "-E", "^]", "--break", "b", "--exit", ".", "--service-only"},
         "port.a3",
         "9600 8N1",
         false,
         0x1d,
         "b",
         ".",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port + " " + c.line);
        auto parsed = parse(c.args);
        // ASSERT rather than EXPECT, because the lines after it dereference the result; on failure
        // the parser's own message is printed.
        ASSERT_TRUE(parsed) << parsed.error().describe();
        // None of these lists asks for help or version, so each must come back as a plain run
        // request.
        EXPECT_EQ(parsed->request, Request::run);
        const Options& o = parsed->options;
        EXPECT_EQ(o.port, c.port);
        EXPECT_EQ(describe(o.line), c.line);
        EXPECT_EQ(o.line.hardware_flow, c.hardware_flow);
        EXPECT_EQ(o.escape, c.escape);
        EXPECT_EQ(o.break_sequence, c.break_sequence);
        EXPECT_EQ(o.exit_sequence, c.exit_sequence);
        EXPECT_EQ(o.service_only, c.service_only);
    }
}

TEST(OrxcuCommandLine, LineSettingsHoldTheNumbers)
{
    // "-t7O2" splits into data bits, a parity letter and stop bits, and the speed is kept as an
    // unsigned number.
    auto parsed = parse({"port.a1", "-s230400", "-t7O2"});
    ASSERT_TRUE(parsed);
    const LineSettings& l = parsed->options.line;
    EXPECT_EQ(l.baud, 230400u);
    EXPECT_EQ(l.databits, 7);
    EXPECT_EQ(l.parity, Parity::odd);
    EXPECT_EQ(l.stopbits, 2);
}

TEST(OrxcuCommandLine, HelpAndVersionWinOverEverythingElse)
{
    EXPECT_EQ(parse({"--help"})->request, Request::help);
    // -s9601 is refused on its own (see the refused table), yet -h still wins over it.
    EXPECT_EQ(parse({"port.a1", "-s9601", "-h"})->request, Request::help);
    // "bogus" would be an invalid port, but --version is answered first.
    EXPECT_EQ(parse({"--version", "bogus"})->request, Request::version);
    EXPECT_EQ(parse({"-V"})->request, Request::version);
    // after "--" it is a (bad) port name, not a request for help
    EXPECT_FALSE(parse({"port.a1", "--", "--help"}));
}

// message is only the leading part of the expected error text; the check compares that many
// characters, so the rest of the text can explain freely.
struct Refused {
    std::vector<std::string_view> args;
    std::string message;
};

TEST(OrxcuCommandLine, RefusesMalformedCommandLinesWithAMessageNamingTheFault)
{
    // -t takes exactly data bits, parity letter and stop bits: 4N1, 8M1 and 8N3 each break one of
    // these, and 8N and 8N1x break the length. --nohwfc takes no value, so "--nohwfc=1" counts as
    // an unknown option, and -s has no long spelling. An option given twice is refused even when
    // its first value was empty.
    const Refused cases[] = {
        {{}, "missing port: expected port.<key> (as in port.a1)"},
        {{"-s9600"}, "missing port"},
        {{"a1"}, "invalid port 'a1'"},
        {{"port."}, "invalid port 'port.'"},
        {{"port.a/b"}, "invalid port 'port.a/b'"},
        {{"port.a b"}, "invalid port 'port.a b'"},
        {{"port.a1", "port.a2"}, "unexpected argument 'port.a2': the port is already given"},
        {{"port.a1", "-s"}, "option -s needs a value"},
        {{"port.a1", "-s", ""}, "invalid speed '' for -s"},
        {{"port.a1", "-s9601"}, "invalid speed '9601' for -s"},
        {{"port.a1", "-s+9600"}, "invalid speed '+9600'"},
        {{"port.a1", "-s9600x"}, "invalid speed '9600x'"},
        {{"port.a1", "-s99999999999"}, "invalid speed '99999999999'"},
        {{"port.a1", "-t8N"}, "invalid line format '8N' for -t"},
        {{"port.a1", "-t4N1"}, "invalid line format '4N1'"},
        {{"port.a1", "-t8M1"}, "invalid line format '8M1'"},
        {{"port.a1", "-t8N3"}, "invalid line format '8N3'"},
        {{"port.a1", "-t8N1x"}, "invalid line format '8N1x'"},
        {{"port.a1", "-E"}, "option -E needs a value"},
        {{"port.a1", "-E", "ab"}, "invalid escape character 'ab' for -E"},
        {{"port.a1", "--break"}, "option --break needs a value"},
        {{"port.a1", "--exit"}, "option --exit needs a value"},
        {{"port.a1", "--nohwfc=1"}, "unknown option '--nohwfc=1'"},
        {{"port.a1", "-x"}, "unknown option '-x'"},
        {{"port.a1", "--speed=9600"}, "unknown option '--speed=9600'"},
        {{"port.a1", "-s9600", "-s", "9600"}, "option -s given twice"},
        {{"port.a1", "--nohwfc", "--nohwfc"}, "option --nohwfc given twice"},
        {{"port.a1", "--exit", "", "--exit=q"}, "option --exit given twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto parsed = parse(c.args);
        ASSERT_FALSE(parsed);
        // Comparing only the prefix keeps the table readable while still pinning the wording that
        // names the fault.
        EXPECT_EQ(parsed.error().describe().substr(0, c.message.size()), c.message);
    }
}

TEST(OrxcuCommandLine, ShowsControlCharactersInMessagesVisibly)
{
    // The value is three control bytes followed by two bytes at or above 0x80, so both the caret
    // form and the hex form appear in the message.
    auto parsed = parse({"port.a1", "-E", "\x1b\x01\x7f\xc3\xa9"});
    ASSERT_FALSE(parsed);
    // The 52 characters end at ": ex", so the start of the explanation is pinned but its remainder
    // is not.
    EXPECT_EQ(parsed.error().describe().substr(0, 52), "invalid escape character '^[^A^?\\xc3\\xa9' for -E: ex");
}

struct Caret {
    std::string_view text;
    std::optional<unsigned char> escape;
};

TEST(OrxcuEscapeCharacter, CaretNotationAndSingleCharacters)
{
    // Caret notation maps @, A to Z in either case, [, \, ], ^ and _ to the code minus 0x40 (for
    // example ']' 0x5d gives 0x1d), and ^? to 0x7f. Any single byte stands for itself, including a
    // lone "^" and 0xff, and empty text means no escape.
    const Caret cases[] = {
        {"", std::nullopt}, {"~", '~'},   {"^", '^'},   {"]", ']'},   {"\x1d", 0x1d}, {"^]", 0x1d},
        {"^A", 0x01},       {"^a", 0x01}, {"^z", 0x1a}, {"^Z", 0x1a}, {"^@", 0x00},   {"^[", 0x1b},
        {"^\\", 0x1c},      {"^^", 0x1e}, {"^_", 0x1f}, {"^?", 0x7f}, {"\xff", 0xff},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto parsed = parse_escape_char(c.text);
        ASSERT_TRUE(parsed) << parsed.error().describe();
        EXPECT_EQ(*parsed, c.escape);
    }
    // Refused: two plain characters, a caret before a character outside the mapped set (including
    // ` and {, which sit just beyond the letters), three characters, and multi-byte non-ASCII text
    // with or without a caret.
    for (std::string_view bad : {"ab", "^1", "^ ", "^{", "^`", "^]]", "^^^", "\xc3\xa9", "^é"}) {
        SCOPED_TRACE(std::string(bad));
        EXPECT_FALSE(parse_escape_char(bad));
    }
}

TEST(OrxcuEscapeCharacter, EveryControlCharacterRoundTripsThroughItsVisibleForm)
{
    // Each byte below 0x20 must be shown as exactly two characters, and parsing those two
    // characters must give the byte back.
    for (int c = 0; c < 0x20; ++c) {
        const std::string shown = visible(std::string(1, static_cast<char>(c)));
        SCOPED_TRACE(shown);
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(parse_escape_char(shown).value(), static_cast<unsigned char>(c));
    }
    EXPECT_EQ(visible("\x7f"), "^?");
    EXPECT_EQ(visible("a b~"), "a b~");
    // Bytes from 0x80 on are shown as a backslash, x and two lowercase hex digits, while space,
    // tilde and letters are left as they are.
    EXPECT_EQ(visible("\x80\xff"), "\\x80\\xff");
}

}  // namespace
}  // namespace orxcu
