/*
 * Tests the port protocol end to end. Frames built with encode and the payload encoders go into a
 * Decoder, which is fed arbitrary slices and drained with next() until it yields nothing. The
 * tests show that framing does not depend on where the stream is cut, and that append_data splits
 * long output into frames of at most kMaxPayload. A malformed stream leaves the decoder failed for
 * good, and the typed payload decoders accept only exactly what their encoders write. printable
 * and printable_lines are checked for turning terminal control bytes in names into question marks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/port_protocol.hpp"

namespace {

namespace pp = orxd::port_protocol;

// Feeds one Decoder slices of `piece` bytes, the last one possibly shorter. After every slice it
// drains each frame that has become complete, so a frame split across slices must stay buffered
// between feeds. With `piece` equal to the stream length, the whole stream arrives in one feed.
std::vector<pp::Frame> decode_in_pieces(const std::string& bytes, std::size_t piece)
{
    pp::Decoder decoder;
    std::vector<pp::Frame> frames;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        // string_view::substr clamps the count at the end of the view, so the final slice simply
        // holds whatever is left.
        decoder.feed(std::string_view(bytes).substr(at, piece));
        while (auto frame = decoder.next()) frames.push_back(std::move(*frame));
    }
    return frames;
}

TEST(PortProtocol, FramesComeOutAsTheyWentInWhateverTheReadSizes)
{
    // The frames cover an encoded hello, binary data with NUL, CR LF and an escape sequence, an
    // empty payload, a payload of exactly kMaxPayload bytes and an encoded bye. Both the empty
    // frame and the bound itself must survive the round trip.
    const std::vector<pp::Frame> sent = {
        {pp::Type::hello, pp::encode_hello({pp::Mode::read_only, "alice", "192.0.2.7 4133 192.0.2.1 22"})},
        {pp::Type::data, std::string("\0\xff\r\n\x1b[0m", 7)},
        {pp::Type::send_break, ""},
        {pp::Type::data, std::string(pp::kMaxPayload, 'x')},
        {pp::Type::bye, pp::encode_bye({pp::ByeReason::port_closed, "port a1 removed"})},
    };
    std::string bytes;
    for (const auto& f : sent) bytes += pp::encode(f);
    // A piece of 1 cuts every frame at every byte, and 4 and 5 cut at shifting offsets. 4096 and
    // the full size deliver several frames in one feed.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4}, std::size_t{5}, std::size_t{4096}, bytes.size()}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(decode_in_pieces(bytes, piece), sent);
    }
}

TEST(PortProtocol, LongDataIsSplitIntoFramesWithinTheBound)
{
    // 3 * kMaxPayload + 17 bytes need at least four frames within the bound: three full ones and
    // one of 17 bytes. Reading in pieces of 1000 then checks that the split survives decoding and
    // joins back to the input.
    const std::string console(3 * pp::kMaxPayload + 17, 'q');
    std::string bytes;
    pp::append_data(bytes, console);
    const auto frames = decode_in_pieces(bytes, 1000);
    ASSERT_EQ(frames.size(), 4u);
    std::string joined;
    for (const auto& f : frames) joined += f.payload;
    EXPECT_EQ(joined, console);
}

// A named byte stream that cannot be framed; the name becomes the instantiated test's suffix.
struct BadStream {
    const char* name;
    std::string bytes;
};

class PortProtocolBad : public testing::TestWithParam<BadStream> {};

// After a framing error the decoder returns nothing and reports failed(). It also drops what it
// held, and it ignores even a well-formed frame fed later, so a broken stream never resumes.
TEST_P(PortProtocolBad, AStreamThatCannotBeFramedFailsForGoodAndHoldsNothing)
{
    pp::Decoder decoder;
    decoder.feed(GetParam().bytes);
    EXPECT_FALSE(decoder.next());
    EXPECT_TRUE(decoder.failed());
    decoder.feed(pp::encode({pp::Type::data, "more"}));
    EXPECT_FALSE(decoder.next());
    EXPECT_EQ(decoder.buffered(), 0u);
}

// Each case is five bytes whose fault is stated in the case name. The lambda turns that name into
// the parameter's label in the test output.
INSTANTIATE_TEST_SUITE_P(Cases, PortProtocolBad,
                         testing::Values(BadStream{"unknown_type", std::string("\x09\0\0\0\0", 5)},
                                         BadStream{"type_zero", std::string("\0\0\0\0\0", 5)},
                                         BadStream{"payload_over_bound", std::string("\x01\0\x01\0\x01", 5)},
                                         BadStream{"huge_length", std::string("\x01\xff\xff\xff\xff", 5)}),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(PortProtocol, AnIncompleteFrameWaitsForTheRest)
{
    // Withholding only the last byte shows that an incomplete frame is neither returned nor
    // counted as an error until the rest arrives.
    const std::string bytes = pp::encode({pp::Type::notice, "hello"});
    pp::Decoder decoder;
    decoder.feed(bytes.substr(0, bytes.size() - 1));
    EXPECT_FALSE(decoder.next());
    EXPECT_FALSE(decoder.failed());
    decoder.feed(bytes.substr(bytes.size() - 1));
    EXPECT_EQ(decoder.next(), (pp::Frame{pp::Type::notice, "hello"}));
}

TEST(PortProtocol, HelloDecodesOnlyWhatItsEncoderWrites)
{
    // The empty third field checks that an empty string round-trips.
    const pp::Hello hello{pp::Mode::read_write, "bob", ""};
    const std::string good = pp::encode_hello(hello);
    EXPECT_EQ(pp::decode_hello(good), hello);
    // decode_hello must return an empty optional for every one of these, never a partial Hello.
    const std::string bad[] = {
        "",
        good.substr(0, good.size() - 1),            // cut
        good + "x",                                 // trailing bytes
        std::string("\x02") + good.substr(1),       // another version
        good.substr(0, 1) + "\x02" + good.substr(2),  // no such mode
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(testing::PrintToString(b));
        EXPECT_FALSE(pp::decode_hello(b));
    }
    // Builds a payload by hand from a two-byte prefix and put_string fields, so that the test
    // turns on a user name one byte longer than kMaxNameSize.
    std::string long_user = std::string("\x01\x00", 2);
    orxd::put_string(long_user, std::string(pp::kMaxNameSize + 1, 'u'));
    orxd::put_string(long_user, "");
    EXPECT_FALSE(pp::decode_hello(long_user));
}

TEST(PortProtocol, ModeAndByePayloads)
{
    // A mode decodes only from the encoder's output; empty input and the one-byte payload shown
    // yield nothing. The same holds for bye payloads.
    EXPECT_EQ(pp::decode_mode(pp::encode_mode(pp::Mode::read_only)), pp::Mode::read_only);
    EXPECT_FALSE(pp::decode_mode(""));
    EXPECT_FALSE(pp::decode_mode("\x02"));
    EXPECT_EQ(pp::decode_bye(pp::encode_bye({pp::ByeReason::shutdown, "stopping"})),
              (pp::Bye{pp::ByeReason::shutdown, "stopping"}));
    EXPECT_FALSE(pp::decode_bye(""));
    EXPECT_FALSE(pp::decode_bye("\x09"));
}

TEST(PortProtocol, PrintableTakesTheTerminalOutOfAName)
{
    struct Case {
        const char* what;
        std::string_view text;
        std::string_view shown;
    };
    // Each case pairs raw bytes with what printable must show. C0 controls, DEL and C1 controls,
    // in UTF-8 or as a bare byte, become '?', valid non-ASCII text passes through, and the
    // character just after the C1 range stays. Every byte of an invalid or cut sequence becomes
    // its own '?'. Literals are split where hex digits follow an escape, because a \x escape would
    // otherwise swallow them.
    const Case cases[] = {
        {"C0 controls and DEL", "al\x1b]0;owned\x07ice\r\n\x7f", "al?]0;owned?ice???"},
        {"letters beyond ASCII stay", "jürgen ✓ 𝄞", "jürgen ✓ 𝄞"},
        {"a C1 control (CSI) as UTF-8",
         "eve\xc2\x9b"
         "31m",
         "eve?31m"},
        {"the first and last C1 controls", "\xc2\x80|\xc2\x9f|\xc2\xa0", "?|?|\xc2\xa0"},
        {"a bare 8-bit CSI",
         "eve\x9b"
         "31m",
         "eve?31m"},
        {"an overlong ESC", "\xc0\x9b", "??"},
        {"a surrogate", "\xed\xa0\x80", "???"},
        {"a cut sequence at the end", "ok\xe2\x9c", "ok??"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pp::printable(c.text), c.shown);
    }
    // printable_lines keeps the line feed between lines while still replacing control bytes within
    // each line.
    EXPECT_EQ(pp::printable_lines("bob\xc2\x9b\nalice\x1b"), "bob?\nalice?");
}

}  // namespace
