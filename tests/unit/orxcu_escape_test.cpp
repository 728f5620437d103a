#include "orxcu/escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orxcu {
namespace {

using namespace std::literals;

// Feeds the chunks as separate reads and writes down what the device would get, with each action
// shown in its place as <BREAK> or <EXIT>, the way the copy loop acts on them.
std::string transcript(EscapeFilter& filter, const std::vector<std::string_view>& chunks)
{
    std::string result;
    for (std::string_view chunk : chunks) {
        while (!chunk.empty()) {
            std::string out;
            const auto step = filter.feed(chunk, out);
            result += out;
            chunk.remove_prefix(step.consumed);
            if (step.action == EscapeFilter::Action::send_break) {
                result += "<BREAK>";
            } else if (step.action == EscapeFilter::Action::exit) {
                result += "<EXIT>";
            } else if (step.action == EscapeFilter::Action::command) {
                result += "<" + std::string(1, static_cast<char>(step.command)) + ">";
            } else {
                EXPECT_TRUE(chunk.empty()) << "stopped without an action";
                break;
            }
        }
    }
    return result;
}

struct EscapeCase {
    std::optional<unsigned char> escape;
    std::string break_sequence;
    std::string exit_sequence;
    std::vector<std::string_view> chunks;
    std::string expected;
    bool pending_after = false;
};

TEST(OrxcuEscapes, Rules)
{
    // One case to a row: the rows read as a table, and a literal split after a hex escape ("\x1d" "b")
    // keeps the next letter out of the escape.
    // clang-format off
    const EscapeCase cases[] = {
        // plain text, and everything without an escape character
        {0x1d, "b", ".", {"show run\r"}, "show run\r"},
        {std::nullopt, "b", ".", {"\x1d.\x1d" "b"}, "\x1d.\x1d" "b"},
        // the two actions, in order with the text around them
        {0x1d, "b", ".", {"ab\x1d" "bcd"}, "ab<BREAK>cd"},
        {0x1d, "b", ".", {"ab\x1d.cd"}, "ab<EXIT>cd"},
        {0x1d, "b", ".", {"\x1d" "b\x1d" "b\x1d."}, "<BREAK><BREAK><EXIT>"},
        // the escape character twice sends one, and does not start an escape
        {0x1d, "b", ".", {"\x1d\x1d"}, "\x1d"},
        {0x1d, "b", ".", {"\x1d\x1d."}, "\x1d."},
        {0x1d, "b", ".", {"\x1d\x1d\x1d."}, "\x1d<EXIT>"},
        // anything else goes on with the escape character in front
        {0x1d, "b", ".", {"\x1dx"}, "\x1dx"},
        {0x1d, "b", ".", {"\x1d\r"}, "\x1d\r"},
        {0x1d, "b", ".", {"\x1dx\x1d."}, "\x1dx<EXIT>"},
        // empty sequences disable their action
        {0x1d, "", "", {"\x1d.\x1d" "b"}, "\x1d.\x1d" "b"},
        {0x1d, "", ".", {"\x1d" "b\x1d."}, "\x1d" "b<EXIT>"},
        {0x1d, "b", "", {"\x1d.\x1d" "b"}, "\x1d.<BREAK>"},
        // a longer sequence is held while it may still match, across reads
        {0x01, "brk", "bye", {"\x01", "b", "y", "e"}, "<EXIT>"},
        {0x01, "brk", "bye", {"\x01" "br", "k!"}, "<BREAK>!"},
        {0x01, "brk", "bye", {"\x01" "by"}, "", true},
        {0x01, "brk", "bye", {"\x01" "by", "x"}, "\x01" "byx"},
        {0x01, "brk", "bye", {"\x01" "bb"}, "\x01" "bb"},
        // the byte that ends a failed sequence may itself start the next escape
        {0x01, "brk", "bye", {"\x01" "b\x01" "bye"}, "\x01" "b<EXIT>"},
        {0x01, "brk", "bye", {"\x01" "b\x01"}, "\x01" "b", true},
        // same text for both: leaving always works; a sequence that extends the other is unreachable
        {0x1d, "x", "x", {"\x1dx"}, "<EXIT>"},
        {0x1d, "q", "qq", {"\x1dqq"}, "<BREAK>q"},
        // a sequence that starts with the escape character takes precedence over the doubling
        {0x1d, "\x1d" "b", ".", {"\x1d\x1d" "b"}, "<BREAK>"},
        {0x1d, "\x1d" "b", ".", {"\x1d\x1dx"}, "\x1d\x1dx"},
        // control and non-ASCII bytes pass untouched
        {'~', "B", "q", {"\x00\xff~~\x80"sv, "~q"}, "\x00\xff~\x80<EXIT>"s},
    };
    // clang-format on
    for (const auto& c : cases) {
        std::string chunks;
        for (auto chunk : c.chunks) {
            chunks += std::string(chunk) + "|";
        }
        SCOPED_TRACE(chunks);
        EscapeFilter filter(c.escape, c.break_sequence, c.exit_sequence);
        EXPECT_EQ(transcript(filter, c.chunks), c.expected);
        EXPECT_EQ(filter.pending(), c.pending_after);
    }
}

// Through the port service, single characters after the escape character are commands of the client;
// the port's own sequences come first.
TEST(OrxcuEscapes, ServiceCommands)
{
    struct CommandCase {
        std::string break_sequence;
        std::string exit_sequence;
        std::vector<std::string_view> chunks;
        std::string expected;
    };
    const CommandCase cases[] = {
        {"b", ".", {"ls\x1d?\x1dh\x1dw\x1dm\r"}, "ls<?><h><w><m>\r"},
        {"b", ".", {"\x1d", "w"}, "<w>"},                         // across reads
        {"b", ".", {"\x1dx\x1d\x1d"}, "\x1dx\x1d"},                // others as ever
        {"h", ".", {"\x1dh\x1dw"}, "<BREAK><w>"},                // the port's break sequence wins
        {"b", "whoa", {"\x1dw", "hoa"}, "<EXIT>"},                 // ... and a longer one being typed
        {"b", "whoa", {"\x1dwx"}, "\x1dwx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EscapeFilter filter(0x1d, c.break_sequence, c.exit_sequence, "?hwm");
        EXPECT_EQ(transcript(filter, c.chunks), c.expected);
    }
    // Without the service the same keys are typed through, as they always were.
    EscapeFilter direct(0x1d, "b", ".");
    EXPECT_EQ(transcript(direct, {"\x1d?\x1dh"}), "\x1d?\x1dh");
}

TEST(OrxcuEscapes, StopsRightAfterTheEscapeSoTheCallerActsBeforeTheRest)
{
    EscapeFilter filter(0x1d, "b", ".");
    std::string out;
    const auto step = filter.feed("ab\x1d" "bcd", out);
    EXPECT_EQ(step.consumed, 4u);
    EXPECT_EQ(step.action, EscapeFilter::Action::send_break);
    EXPECT_EQ(out, "ab");
}

}  // namespace
}  // namespace orxcu
