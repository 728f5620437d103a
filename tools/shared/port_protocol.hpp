#pragma once
// What orxcu and the port service (orxportd) say to each other over the port's Unix socket: frames of
// a type byte, a 32-bit big-endian payload length and the payload. Console bytes travel as they are
// (binary-safe); everything else is a small control frame. Both programs include this one header, so
// the two ends cannot drift apart.
//
//   client -> service: hello (first, once), data, send_break, mode (toggle), history (replay), who
//   service -> client: data, notice (one line for the user's terminal), mode (the user's mode now),
//                      who (the list of attached users, one per line), bye (the service ends the attach)

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/wire.hpp"

namespace orxd::port_protocol {

enum class Type : std::uint8_t {
    data = 1,
    notice = 2,
    send_break = 3,
    mode = 4,
    history = 5,
    hello = 6,
    who = 7,
    bye = 8,
};

inline constexpr std::size_t kHeaderSize = 5;
// Bounds what a peer can make the other side buffer for one frame.
inline constexpr std::uint32_t kMaxPayload = 64 * 1024;
inline constexpr std::uint8_t kVersion = 1;
// User and peer texts longer than this are refused in a hello.
inline constexpr std::size_t kMaxNameSize = 256;

enum class Mode : std::uint8_t { read_write = 0, read_only = 1 };

enum class ByeReason : std::uint8_t {
    port_closed = 1,  // the port was removed or set down: orxcu ends with its device-lost status
    shutdown = 2,     // the service is stopping
    refused = 3,      // the hello was not understood
};

struct Frame {
    Type type = Type::data;
    std::string payload;

    bool operator==(const Frame&) const = default;
};

inline bool is_known_type(std::uint8_t type)
{
    return type >= static_cast<std::uint8_t>(Type::data) && type <= static_cast<std::uint8_t>(Type::bye);
}

inline void put_header(std::string& out, Type type, std::size_t payload_size)
{
    out += static_cast<char>(type);
    put_u32(out, static_cast<std::uint32_t>(payload_size));
}

// Appends one frame; a payload longer than kMaxPayload is the caller's fault and is cut there.
inline void append_frame(std::string& out, Type type, std::string_view payload = {})
{
    payload = payload.substr(0, kMaxPayload);
    put_header(out, type, payload.size());
    out += payload;
}

// Console bytes of any length, as as many data frames as they need.
inline void append_data(std::string& out, std::string_view bytes)
{
    while (!bytes.empty()) {
        const std::string_view piece = bytes.substr(0, kMaxPayload);
        append_frame(out, Type::data, piece);
        bytes.remove_prefix(piece.size());
    }
}

inline std::string encode(const Frame& frame)
{
    std::string out;
    append_frame(out, frame.type, frame.payload);
    return out;
}

// Takes bytes in any pieces and hands out whole frames. A frame of an unknown type or with a payload
// longer than kMaxPayload makes the stream unusable: `failed()` stays true from then on and nothing
// more is decoded, so what a peer can make the other side hold is one frame.
class Decoder {
public:
    void feed(std::string_view bytes)
    {
        if (failed_) return;
        buffer_ += bytes;
    }

    std::optional<Frame> next()
    {
        if (failed_) return std::nullopt;
        const std::string_view rest = std::string_view(buffer_).substr(start_);
        if (rest.size() < kHeaderSize) {
            compact();
            return std::nullopt;
        }
        WireReader reader(rest);
        const auto type = static_cast<std::uint8_t>(*reader.byte());
        const std::uint32_t size = *reader.u32();
        if (!is_known_type(type) || size > kMaxPayload) {
            failed_ = true;
            buffer_.clear();
            start_ = 0;
            return std::nullopt;
        }
        if (rest.size() < kHeaderSize + size) {
            compact();
            return std::nullopt;
        }
        Frame frame{static_cast<Type>(type), std::string(rest.substr(kHeaderSize, size))};
        start_ += kHeaderSize + size;
        return frame;
    }

    bool failed() const { return failed_; }
    // Bytes held that are not yet a whole frame (or not yet taken).
    std::size_t buffered() const { return buffer_.size() - start_; }

private:
    void compact()
    {
        buffer_.erase(0, start_);
        start_ = 0;
    }

    std::string buffer_;
    std::size_t start_ = 0;
    bool failed_ = false;
};

// ---------------------------------------------------------------------------------------------------
// Payloads

struct Hello {
    Mode mode = Mode::read_write;
    std::string user;  // the account, from USER or LOGNAME
    std::string peer;  // SSH_CONNECTION as orxd sets it; empty for a local user

    bool operator==(const Hello&) const = default;
};

inline std::string encode_hello(const Hello& hello)
{
    std::string out;
    out += static_cast<char>(kVersion);
    out += static_cast<char>(hello.mode);
    put_string(out, std::string_view(hello.user).substr(0, kMaxNameSize));
    put_string(out, std::string_view(hello.peer).substr(0, kMaxNameSize));
    return out;
}

// Exactly what encode_hello writes, and nothing else.
inline std::optional<Hello> decode_hello(std::string_view payload)
{
    WireReader reader(payload);
    const auto version = reader.byte();
    const auto mode = reader.byte();
    if (!version || static_cast<std::uint8_t>(*version) != kVersion || !mode || static_cast<std::uint8_t>(*mode) > 1) {
        return std::nullopt;
    }
    const auto user = reader.string();
    const auto peer = reader.string();
    if (!user || !peer || !reader.at_end() || user->size() > kMaxNameSize || peer->size() > kMaxNameSize) {
        return std::nullopt;
    }
    return Hello{static_cast<Mode>(*mode), std::string(*user), std::string(*peer)};
}

inline std::string encode_mode(Mode mode)
{
    return std::string(1, static_cast<char>(mode));
}

inline std::optional<Mode> decode_mode(std::string_view payload)
{
    if (payload.size() != 1 || static_cast<std::uint8_t>(payload[0]) > 1) return std::nullopt;
    return static_cast<Mode>(payload[0]);
}

struct Bye {
    ByeReason reason = ByeReason::port_closed;
    std::string text;

    bool operator==(const Bye&) const = default;
};

inline std::string encode_bye(const Bye& bye)
{
    std::string out(1, static_cast<char>(bye.reason));
    out += bye.text;
    return out;
}

inline std::optional<Bye> decode_bye(std::string_view payload)
{
    if (payload.empty()) return std::nullopt;
    const auto reason = static_cast<std::uint8_t>(payload[0]);
    if (reason < static_cast<std::uint8_t>(ByeReason::port_closed) || reason > static_cast<std::uint8_t>(ByeReason::refused)) {
        return std::nullopt;
    }
    return Bye{static_cast<ByeReason>(reason), std::string(payload.substr(1))};
}

// How many bytes the well-formed UTF-8 sequence at the start of `text` takes, 0 when it is ill-formed
// (overlong forms, surrogates and values above U+10FFFF included).
inline std::size_t utf8_sequence_size(std::string_view text)
{
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(0);
    std::size_t size = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        size = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        size = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        size = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (text.size() < size || at(1) < low || at(1) > high) return 0;
    for (std::size_t i = 2; i < size; ++i) {
        if (at(i) < 0x80 || at(i) > 0xbf) return 0;
    }
    return size;
}

// A text from the other side made safe for a terminal: control characters, C0 and C1 (escape sequences
// that could retitle or reprogram the reader's terminal; 8-bit terminals take a C1 control as an escape
// sequence's start), and every byte of an ill-formed UTF-8 sequence become '?'.
inline std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto u = static_cast<unsigned char>(text[i]);
        if (u < 0x80) {
            out += (u < 0x20 || u == 0x7f) ? '?' : text[i];
            ++i;
            continue;
        }
        const std::size_t size = utf8_sequence_size(text.substr(i));
        const bool c1 = size == 2 && u == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        if (size == 0 || c1) {
            out += '?';
            i += size == 0 ? 1 : size;
            continue;
        }
        out.append(text.substr(i, size));
        i += size;
    }
    return out;
}

// The same for a text of several lines: the line feeds stay.
inline std::string printable_lines(std::string_view text)
{
    std::string out;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        out += printable(text.substr(start, end - start));
        if (end == text.size()) break;
        out += '\n';
        start = end + 1;
    }
    return out;
}

}  // namespace orxd::port_protocol
