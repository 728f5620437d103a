#pragma once
// The SSH wire encoding's integers and strings (RFC 4251): a 32-bit big-endian length before the bytes.
// Used for key files and for the PAM broker's messages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orxd {

inline void put_u32(std::string& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

inline void put_string(std::string& out, std::string_view text)
{
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out += text;
}

// Reads from the front of its bytes; every read fails once they run out.
class WireReader {
public:
    explicit WireReader(std::string_view data) : rest_(data) {}

    std::optional<std::uint32_t> u32()
    {
        if (rest_.size() < 4) return std::nullopt;
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(rest_[i]);
        rest_.remove_prefix(4);
        return value;
    }

    std::optional<char> byte()
    {
        if (rest_.empty()) return std::nullopt;
        char c = rest_.front();
        rest_.remove_prefix(1);
        return c;
    }

    std::optional<std::string_view> string()
    {
        auto size = u32();
        if (!size || *size > rest_.size()) return std::nullopt;
        std::string_view text = rest_.substr(0, *size);
        rest_.remove_prefix(*size);
        return text;
    }

    std::string_view remaining() const { return rest_; }
    bool at_end() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

}  // namespace orxd
