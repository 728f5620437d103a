/*
 * Encodes bytes to base64, each group of three input bytes becoming four digits with "=" padding.
 * Decodes the reverse, dropping whitespace first. Decoding refuses anything not canonical: a
 * length that is not a multiple of four, a character outside the alphabet, "=" anywhere but as one
 * or two final characters, or padding whose unused low bits are not zero.
 */
#include "common/base64.hpp"

#include <algorithm>
#include <cstdint>

namespace orxd {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string base64_encode(std::string_view bytes)
{
    std::string out;
    // Every started group of three bytes makes four characters, so 4 bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            // Missing bytes of the last group are shifted in as zeros, which keeps the 24-bit
            // group aligned.
            group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            // With n bytes present, n+1 digits carry data and the rest are "=". For example, the
            // single byte 0x4D gives group 0x4D0000, digits 19 and 16 ("TQ"), then "==".
            out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
        }
    }
    return out;
}

static int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::optional<std::string> base64_decode(std::string_view text)
{
    std::string digits;
    for (char c : text) {
        if (!is_space(c)) digits += c;
    }
    // Empty input passes here and decodes to an empty string.
    if (digits.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && padding < digits.size() && digits[digits.size() - 1 - padding] == '=') ++padding;
    std::string out;
    std::uint32_t group = 0;
    // Group is reset only after a full quad, so after the loop it holds just the digits before the
    // padding.
    std::size_t used = digits.size() - padding;
    for (std::size_t i = 0; i < used; ++i) {
        int v = base64_value(digits[i]);
        if (v < 0) return std::nullopt;
        group = (group << 6) | static_cast<std::uint32_t>(v);
        if (i % 4 == 3) {
            out += static_cast<char>(group >> 16);
            out += static_cast<char>(group >> 8);
            out += static_cast<char>(group);
            group = 0;
        }
    }
    // With two "=", two digits give 12 bits: the top 8 are the byte and the low 4 must be zero.
    // For example, "TQ==" gives (19<<6)|16 = 0x4D0, which yields 0x4D. With one "=", three digits
    // give 18 bits, which is two bytes and 2 spare bits.
    if (padding == 2) {
        if ((group & 0xF) != 0) return std::nullopt;
        out += static_cast<char>(group >> 4);
    } else if (padding == 1) {
        if ((group & 0x3) != 0) return std::nullopt;
        out += static_cast<char>(group >> 10);
        out += static_cast<char>(group >> 2);
    }
    return out;
}

}  // namespace orxd
