// The frames orxcu and the port service exchange, as either side reads them from the socket: any
// bytes, in any pieces. The decoder must never hold more than one frame's worth, must hand out exactly
// the frames that were encoded (whatever the cut between reads), and the payload decoders must accept
// only what their encoders write. `printable` leaves well-formed UTF-8 without a C0 or C1 control.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "shared/port_protocol.hpp"

namespace pp = orxd::port_protocol;

namespace {

// Well-formed UTF-8 (by the daemon's own check) without a C0 or C1 control or DEL.
void check_printable(std::string_view text)
{
    if (!orxd::is_valid_utf8(text)) std::abort();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto u = static_cast<unsigned char>(text[i]);
        if (u < 0x20 || u == 0x7f) std::abort();
        if (u == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) std::abort();
    }
}

void check_payloads(const pp::Frame& frame)
{
    if (const auto hello = pp::decode_hello(frame.payload)) {
        if (pp::encode_hello(*hello) != frame.payload) std::abort();
    }
    if (const auto mode = pp::decode_mode(frame.payload)) {
        if (pp::encode_mode(*mode) != frame.payload) std::abort();
    }
    if (const auto bye = pp::decode_bye(frame.payload)) {
        if (pp::encode_bye(*bye) != frame.payload) std::abort();
    }
    check_printable(pp::printable(frame.payload));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The first byte chooses where the input is cut between two reads.
    const std::size_t cut = size == 0 ? 0 : static_cast<std::size_t>(data[0]) % size;

    pp::Decoder whole;
    whole.feed(bytes);
    pp::Decoder split;
    split.feed(bytes.substr(0, cut));
    std::string again;
    std::size_t decoded = 0;
    for (;;) {
        auto frame = whole.next();
        if (!frame) break;
        check_payloads(*frame);
        pp::append_frame(again, frame->type, frame->payload);
        decoded += pp::kHeaderSize + frame->payload.size();
        if (whole.buffered() > size) std::abort();
    }
    // What was decoded is the input's prefix, frame for frame.
    if (bytes.substr(0, decoded) != again) std::abort();
    if (whole.buffered() > pp::kHeaderSize + pp::kMaxPayload && !whole.failed()) std::abort();

    std::string from_split;
    while (auto frame = split.next()) pp::append_frame(from_split, frame->type, frame->payload);
    split.feed(bytes.substr(cut));
    while (auto frame = split.next()) pp::append_frame(from_split, frame->type, frame->payload);
    if (from_split != again || split.failed() != whole.failed()) std::abort();
    return 0;
}
