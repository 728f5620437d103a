/*
 * Tests the text helpers that decide how untrusted strings appear in logs, on a shell and on a
 * terminal: quoted and escape_controls for display, is_valid_utf8 and lossy_utf8 for validity,
 * shell_quote for command lines, and strip_terminal_sequences for terminal output. Most tests are
 * tables of input and expected output, each row run under SCOPED_TRACE with the input shown as hex
 * bytes, since many inputs print invisibly. escape_controls is checked against quoted on the same
 * characters so both agree on every control, and ShellQuote runs a real /bin/sh to show the quoted
 * word reads back as the original.
 */
#include "common/text.hpp"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace orxd {
namespace {

std::string printable(std::string_view bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        char hex[4];
        // Each byte needs three characters plus the terminator, so the four-byte buffer fits
        // exactly; iterating as unsigned char keeps bytes above 0x7F from sign-extending into a
        // longer hex number.
        std::snprintf(hex, sizeof hex, "%02X ", c);
        out += hex;
    }
    return out;
}

struct Conversion {
    std::string_view input;
    std::string_view expected;
};

TEST(Quoted, EscapesExactlyWhatAReaderCouldNotSee)
{
    const Conversion cases[] = {
        {"", R"("")"},
        {"ls -la", R"("ls -la")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\dir", R"("C:\\dir")"},
        {"a\tb", R"("a\tb")"},
        {"ls\r", R"("ls\r")"},
        {"one\ntwo", R"("one\ntwo")"},
        {std::string_view("a\0b", 3), R"("a\0b")"},
        {"\x1b[A", R"("\u{1b}[A")"},
        {"\x01\x7f", R"("\u{1}\u{7f}")"},
        {"it's", R"("it's")"},
        {"e\xCC\x81", R"("e\u{301}")"},            // combining acute accent
        {"\xCC\x81", R"("\u{301}")"},              // combining mark at the start
        {"a\xE2\x80\x8B" "b", R"("a\u{200b}b")"},  // zero width space (Cf)
        {"1\xC2\xA0" "000", R"("1\u{a0}000")"},    // no-break space (Zs)
        {"\xE2\x80\xA8", R"("\u{2028}")"},         // line separator (Zl)
        {"\xC2\x85", R"("\u{85}")"},               // C1 control
        {"\xEE\x80\x80", R"("\u{e000}")"},         // private use (Co)
        {"\xF0\xB0\x80\x80", "\"\xF0\xB0\x80\x80\""},  // CJK Extension G (Lo) stays
        {"\xF1\x90\x80\x80", R"("\u{50000}")"},    // unassigned plane (Cn)
        {"\xF3\xA0\x80\x81", R"("\u{e0001}")"},    // language tag (Cf)
        {"\xCD\xB8", R"("\u{378}")"},              // unassigned (Cn)
        {"\xEF\xBF\xBF", R"("\u{ffff}")"},         // noncharacter (Cn)
        {"\xE2\x80\x8D", R"("\u{200d}")"},         // ZWJ is Cf, not Grapheme_Extend, escaped as format
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"\xE6\x97\xA5\xE6\x9C\xAC", "\"\xE6\x97\xA5\xE6\x9C\xAC\""},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},                  // emoji
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "\"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\""},  // skin tone modifier
        {"\xE2\x82\xAC 5", "\"\xE2\x82\xAC 5\""},
        {"\xE0\xA4\x95\xE0\xA4\xBF", "\"\xE0\xA4\x95\xE0\xA4\xBF\""},  // Devanagari vowel sign (Mc) stays
        {"\xE0\xA4\x95\xE0\xA5\x8D", "\"\xE0\xA4\x95\\u{94d}\""},  // virama (Mn) escaped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(printable(c.input));
        EXPECT_EQ(quoted(c.input), c.expected);
    }
}

TEST(Quoted, IllFormedInputShowsReplacementCharacter)
{
    // A byte that cannot start a sequence, or a sequence cut off at the end, is shown as one
    // U+FFFD (three bytes in UTF-8) rather than as an escape of the raw bytes.
    EXPECT_EQ(quoted("a\xE9z"), "\"a\xEF\xBF\xBDz\"");
    EXPECT_EQ(quoted("\xE2\x82"), "\"\xEF\xBF\xBD\"");
}

TEST(EscapeControls, WritesControlsAsQuotedDoesAndLeavesEverythingElse)
{
    // escape_controls adds no surrounding quotes and leaves backslash and double quote as they
    // are. It escapes C0 controls, DEL, C1 controls, the line and paragraph separators and the
    // bidirectional characters, but not the combining marks and zero-width characters that quoted
    // escapes.
    const Conversion cases[] = {
        {"", ""},
        {"admin:5", "admin:5"},
        {"ali\nce", R"(ali\nce)"},
        {"a\r\nb\tc", R"(a\r\nb\tc)"},
        {std::string_view("a\0b", 3), R"(a\0b)"},
        {"\x1b]0;owned\x07x", R"(\u{1b}]0;owned\u{7}x)"},
        {"\x1f\x7f", R"(\u{1f}\u{7f})"},
        {"x\xC2\x80y\xC2\x9F", R"(x\u{80}y\u{9f})"},                // C1 controls
        {"\xC2\xA0\xC2\xBF", "\xC2\xA0\xC2\xBF"},                   // the characters after them stay
        {R"(C:\dir "q")", R"(C:\dir "q")"},                          // backslash and quote stay
        {"\xCC\x81\xE2\x80\x8B", "\xCC\x81\xE2\x80\x8B"},  // a combining mark and a zero-width space stay
        // Line and paragraph separators and the bidirectional controls, and their neighbours, which stay.
        {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", R"(a\u{2028}b\u{2029}c)"},
        {"\xE2\x80\xAAx\xE2\x80\xAEy", R"(\u{202a}x\u{202e}y)"},
        {"\xE2\x81\xA6\xE2\x81\xA9", R"(\u{2066}\u{2069})"},
        {"\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA", "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
        {"\xE2\x80", "\xE2\x80"},  // cut short: not one of them
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        {" ", " "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(printable(c.input));
        EXPECT_EQ(escape_controls(c.input), c.expected);
    }
}

TEST(EscapeControls, EveryControlReadsAsInTheTraceRecords)
{
    // Visits 0x00 to 0x1F, then jumps from 0x1F to 0x7F and goes on to 0x9F, skipping the
    // printable ASCII range 0x20 to 0x7E.
    for (char32_t cp = 0; cp <= 0x9F; cp = cp == 0x1F ? 0x7F : cp + 1) {
        // Code points 0x80 to 0x9F encode in UTF-8 as 0xC2 followed by the code point's own byte,
        // so 0x85 becomes C2 85.
        std::string one = cp < 0x80 ? std::string(1, static_cast<char>(cp))
                                    : std::string{'\xC2', static_cast<char>(cp)};
        SCOPED_TRACE(printable(one));
        std::string in_quotes = orxd::quoted(one);
        // Dropping quoted's first and last characters, the surrounding quotes, gives exactly the
        // form escape_controls must produce.
        EXPECT_EQ(escape_controls(one), in_quotes.substr(1, in_quotes.size() - 2));
    }
}

TEST(EscapeControls, EveryOtherSpecialCharacterReadsAsInTheTraceRecords)
{
    for (char32_t cp : {0x2028, 0x2029, 0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069}) {
        // All listed code points lie in 0x2000 to 0x2FFF, whose UTF-8 lead byte is 0xE2. The next
        // two bytes carry bits 6 to 11 and 0 to 5: for 0x202E that is 0x80 | 0x00 and 0x80 | 0x2E,
        // giving E2 80 AE.
        const std::string one{'\xE2', static_cast<char>(0x80 | (cp >> 6 & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        SCOPED_TRACE(printable(one));
        std::string in_quotes = orxd::quoted(one);
        EXPECT_EQ(escape_controls(one), in_quotes.substr(1, in_quotes.size() - 2));
        // escape_line escapes these characters exactly as escape_controls does.
        EXPECT_EQ(escape_line(one), escape_controls(one));
    }
}

TEST(EscapeControls, ClientTextIsCutAfter256CharactersWithAMark)
{
    const std::string e_acute = "\xC3\xA9";
    struct Case {
        std::string input;
        std::string expected;
    };
    std::string two_fifty_six;
    std::string escaped_line_feeds;
    // 256 two-byte characters: 512 bytes, yet exactly at the character limit.
    for (int i = 0; i < 256; ++i) two_fifty_six += e_acute;
    for (int i = 0; i < 255; ++i) escaped_line_feeds += "\\n";
    // The limit counts input characters, not bytes or escaped output. Past it the mark gives the
    // remaining input bytes, so 200000 - 256 = 199744. In the last row, 255 line feeds and one
    // two-byte character fill the 256, leaving the second character's 2 bytes counted.
    const Case cases[] = {
        {std::string(256, 'a'), std::string(256, 'a')},
        {std::string(257, 'a'), std::string(256, 'a') + "...[1 more bytes]"},
        {std::string(200000, 'a'), std::string(256, 'a') + "...[199744 more bytes]"},
        // Characters, not bytes, and never inside one; the escapes do not count.
        {two_fifty_six, two_fifty_six},
        {two_fifty_six + "x", two_fifty_six + "...[1 more bytes]"},
        {std::string(255, '\n') + e_acute + e_acute, escaped_line_feeds + e_acute + "...[2 more bytes]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.size());
        EXPECT_EQ(escape_controls(c.input), c.expected);
    }
    // escape_line does not apply the 256-character cut.
    EXPECT_EQ(escape_line(std::string(1000, 'a')), std::string(1000, 'a'));
}

TEST(IsValidUtf8, ChecksStrictly)
{
    using namespace std::string_view_literals;
    // An embedded NUL is valid; only the byte encoding is judged.
    const std::string_view valid[] = {
        ""sv,
        "abc"sv,
        "a\0b"sv,
        "\xc3\xa9"sv,
        "\xe2\x82\xac"sv,
        "\xef\xbf\xbd"sv,
        "\xf0\x9d\x84\x9e"sv,
        "\xf4\x8f\xbf\xbf"sv,
        "\xed\x9f\xbf"sv,
        "\xee\x80\x80"sv,
    };
    const std::string_view invalid[] = {
        "\xff"sv,
        "\x80"sv,
        "\xc3"sv,
        "\xe2\x82"sv,
        "\xe2\x28\xa1"sv,
        "\xc0\xaf"sv,
        "\xc1\xbf"sv,
        "\xe0\x80\xaf"sv,
        "\xe0\x9f\xbf"sv,
        "\xf0\x8f\xbf\xbf"sv,
        "\xed\xa0\x80"sv,
        "\xed\xbf\xbf"sv,
        "\xf4\x90\x80\x80"sv,
        "\xf5\x80\x80\x80"sv,
        "ok\xf0\x9d\x84"sv,
        "\xf0\x9d\x84\x28"sv,
    };
    for (const std::string_view text : valid) {
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_TRUE(is_valid_utf8(text));
    }
    for (const std::string_view text : invalid) {
        SCOPED_TRACE(::testing::PrintToString(text));
        // A single bad or truncated sequence makes the whole string invalid, even after valid
        // text.
        EXPECT_FALSE(is_valid_utf8(text));
    }
}

// A client's user name as every record about its login shows it: made valid UTF-8, then escaped and cut.
// The rows are the names a hostile client sends; the integration tests send a few of them through real
// clients and read the same texts in syslog and the log.
TEST(EscapeControls, HostileUserNamesAsTheRecordsShowThem)
{
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"", ""},
        {"admin", "admin"},
        {std::string(65536, 'a'), std::string(256, 'a') + "...[65280 more bytes]"},
        {"admin\n", R"(admin\n)"},
        {"ad\nmin:5", R"(ad\nmin:5)"},
        {"\x1b[31madmin\x1b[0m", R"(\u{1b}[31madmin\u{1b}[0m)"},
        {"\x1b]0;owned\aadmin", R"(\u{1b}]0;owned\u{7}admin)"},
        {"ad\u2028min\u2029", R"(ad\u{2028}min\u{2029})"},
        {"\u202Eadmin\u202A\u202C\u2066\u2069", R"(\u{202e}admin\u{202a}\u{202c}\u{2066}\u{2069})"},
        {"ad\xFFmin", "ad\uFFFDmin"},
        {"admin\xC3", "admin\uFFFD"},
        {"\300\257admin", "\uFFFD\uFFFDadmin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(printable(c.name.substr(0, 32)));
        // lossy_utf8 runs first, so bad bytes are already U+FFFD when escape_controls escapes and
        // cuts; the long row keeps 256 characters and reports 65536 - 256 = 65280 bytes.
        EXPECT_EQ(escape_controls(lossy_utf8(c.name)), c.shown);
    }
}

TEST(LossyUtf8, EachMaximalIllFormedSubpartBecomesOneReplacement)
{
    // The UTF-8 encoding of U+FFFD.
    constexpr std::string_view R = "\xEF\xBF\xBD";
    const std::string cases[][2] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xE9", std::string(R)},
        {"caf\xE9!", "caf" + std::string(R) + "!"},
        {"\xE2\x82", std::string(R)},                              // truncated three-byte sequence
        {"\xE2\x82" "A", std::string(R) + "A"},
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"\xC0\x80", std::string(R) + std::string(R)},              // overlong NUL
        {"\xE0\x80\x80", std::string(R) + std::string(R) + std::string(R)},  // overlong
        {"\xED\xA0\x80", std::string(R) + std::string(R) + std::string(R)},  // surrogate
        {"\xED\x9F\xBF", "\xED\x9F\xBF"},                          // U+D7FF, just below the surrogates
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                  // U+10FFFF
        {"\xF4\x90\x80\x80", std::string(R) + std::string(R) + std::string(R) + std::string(R)},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF0\x9F\x98", std::string(R)},                          // emoji cut short
        {"\xF0\x9F\x98" "\xF0\x9F\x98\x80", std::string(R) + "\xF0\x9F\x98\x80"},
        {"\x80\xBF", std::string(R) + std::string(R)},              // lone continuation bytes
        {"\xF5\xFF\xFE", std::string(R) + std::string(R) + std::string(R)},
        {"0123456789abcdef\xE9" "0123456789", "0123456789abcdef" + std::string(R) + "0123456789"},
        {"0123456\xC3\xA9" "0123456789", "0123456\xC3\xA9" "0123456789"},  // multibyte across a word edge
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(printable(c[0]));
        EXPECT_EQ(lossy_utf8(c[0]), c[1]);
        // A string is valid exactly when lossy_utf8 returns it unchanged, which ties the two
        // functions together row by row.
        EXPECT_EQ(is_valid_utf8(c[0]), c[0] == c[1]);
    }
}

// Runs /bin/sh -c 'printf %s <quoted>' and returns what the shell printed.
std::string through_shell(const std::string& word)
{
    // The word is spliced into the script unchanged, so the shell parses exactly what shell_quote
    // produced; printf %s prints it without adding a newline or reading escapes.
    std::string script = "printf %s " + word;
    int out[2];
    if (::pipe(out) != 0) return "<pipe failed>";
    pid_t pid = ::fork();
    // The child sends standard output into the pipe. _exit(127) runs only if execl fails, and the
    // parent then returns "<shell failed>".
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent closed its write end above, so read returns 0 once the child exits and the loop
    // ends.
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A shell that failed to parse or run the word gives a sentinel that cannot equal any name, so
    // the test fails.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<shell failed>";
    return got;
}

TEST(ShellQuote, ShellReadsBackExactlyTheText)
{
    // The names cover quotes, variable and command expansion, globbing, a leading dash, history
    // and tilde characters, a line feed and non-ASCII text, each of which must come back
    // literally.
    const std::string names[] = {
        "alice", "", "two words", "o'brien", "''", "a;rm -rf /", "$HOME", "$(id)", "`id`", "back\\slash",
        "line\nfeed", "tab\there", "glob*?[a]", "\"dq\"", "-n", "caf\xC3\xA9", "!event", "~root",
    };
    for (const auto& name : names) {
        SCOPED_TRACE(printable(name));
        EXPECT_EQ(through_shell(shell_quote(name)), name);
    }
    // A single quote is written as close quote, backslash-quote, reopen, because nothing can be
    // escaped inside single quotes.
    EXPECT_EQ(shell_quote("o'brien"), R"('o'\''brien')");
    EXPECT_EQ(shell_quote(""), "''");
}

TEST(StripTerminalSequences, KeepsTextAndLineFeedsOnly)
{
    // Escape sequences of each kind are removed along with carriage returns, while line feeds,
    // tabs and non-ASCII text stay; an escape left unfinished at the end removes everything from
    // it onward.
    const Conversion cases[] = {
        {"\x1b[34mUser\x1b[0m \x1b[3;34malice\x1b[0m \x1b[34mtry connect to serial port.a\x1b[0m\x1b[34m5\x1b[0m "
         "\x1b[34mfrom\x1b[0m \x1b[34m192.0.2.7:4133\x1b[0m\r\n\n",
         "User alice try connect to serial port.a5 from 192.0.2.7:4133\n\n"},
        {"plain\r\n", "plain\n"},
        {"a\x1b]0;title\x07" "b", "ab"},          // OSC ended by BEL
        {"a\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\b", "alinkb"},  // OSC ended by ST
        {"a\x1b" "Pq#0\x1b\\b", "ab"},             // DCS
        {"a\x1b(Bb", "ab"},                         // charset designation
        {"a\x1b" "7b\x1b" "8c", "abc"},            // save and restore cursor
        {"a\x1b[?25lb\x1b[2Jc", "abc"},            // private-mode and erase CSI
        {"a\x1b[1;31", "a"},                        // unfinished CSI at the end
        {"a\x1b", "a"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"tab\tkept", "tab\tkept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(printable(c.input));
        EXPECT_EQ(strip_terminal_sequences(c.input), c.expected);
    }
}

}  // namespace
}  // namespace orxd
