// The text helpers on bytes from clients and programs: UTF-8 check and repair, the quoted form of the
// trace records, shell quoting and terminal-sequence stripping. Each result is checked against an
// independent reading: a reference decoder written from Unicode's table 3-7, and parsers that turn the
// quoted and shell-quoted forms back into text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool between(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Unicode's "substitution of maximal subparts", one well-formed range table row at a time.
std::string reference_lossy(std::string_view bytes, bool& valid)
{
    valid = true;
    std::string out;
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (lead <= 0x7F) {
            length = 1;
        } else if (between(lead, 0xC2, 0xDF)) {
            length = 2;
        } else if (lead == 0xE0) {
            length = 3, lo = 0xA0;
        } else if (between(lead, 0xE1, 0xEC) || between(lead, 0xEE, 0xEF)) {
            length = 3;
        } else if (lead == 0xED) {
            length = 3, hi = 0x9F;
        } else if (lead == 0xF0) {
            length = 4, lo = 0x90;
        } else if (between(lead, 0xF1, 0xF3)) {
            length = 4;
        } else if (lead == 0xF4) {
            length = 4, hi = 0x8F;
        }
        if (length == 0) {
            valid = false;
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t matched = 1;
        while (matched < length && i + matched < n) {
            const auto c = static_cast<unsigned char>(bytes[i + matched]);
            const bool ok = matched == 1 ? between(c, lo, hi) : between(c, 0x80, 0xBF);
            if (!ok) break;
            ++matched;
        }
        if (matched == length) {
            out.append(bytes.substr(i, length));
        } else {
            valid = false;
            out += kReplacement;
        }
        i += matched;
    }
    return out;
}

void append_utf8(std::string& out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Reads the quoted form back; nullopt when it is not one.
std::optional<std::string> unquote(std::string_view q)
{
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
    q = q.substr(1, q.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < q.size(); ++i) {
        const auto c = static_cast<unsigned char>(q[i]);
        if (c < 0x20 || c == 0x7F || c == '"') return std::nullopt;  // must have been escaped
        if (c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        if (++i == q.size()) return std::nullopt;
        switch (q[i]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case '0': out += '\0'; break;
        case 'u': {
            const auto close = q.find('}', i);
            if (i + 1 >= q.size() || q[i + 1] != '{' || close == std::string_view::npos || close == i + 2 ||
                close - i - 2 > 6) {
                return std::nullopt;
            }
            std::uint32_t cp = 0;
            for (std::size_t k = i + 2; k < close; ++k) {
                const char h = q[k];
                const int digit = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1;
                if (digit < 0) return std::nullopt;
                cp = cp * 16 + static_cast<std::uint32_t>(digit);
            }
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
            append_utf8(out, cp);
            i = close;
            break;
        }
        default:
            return std::nullopt;
        }
    }
    return out;
}

// What /bin/sh makes of a word made of single-quoted parts and \' between them.
std::optional<std::string> shell_unquote(std::string_view word)
{
    std::string out;
    bool inside = false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        if (inside) {
            if (c == '\'') {
                inside = false;
            } else {
                out += c;
            }
        } else if (c == '\'') {
            inside = true;
        } else if (c == '\\' && i + 1 < word.size() && word[i + 1] == '\'') {
            out += '\'';
            ++i;
        } else {
            return std::nullopt;  // anything unquoted could be read by the shell as syntax
        }
    }
    if (inside) return std::nullopt;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    bool valid = false;
    const std::string expected = reference_lossy(bytes, valid);
    if (orxd::is_valid_utf8(bytes) != valid) std::abort();
    const std::string repaired = orxd::lossy_utf8(bytes);
    if (repaired != expected) std::abort();
    if (valid && repaired != bytes) std::abort();
    if (!orxd::is_valid_utf8(repaired)) std::abort();

    // The quoted form is printable UTF-8 that reads back as the repaired text: nothing is lost and
    // nothing can be forged, whatever the input.
    const std::string shown = orxd::quoted(bytes);
    if (!orxd::is_valid_utf8(shown)) std::abort();
    const auto read_back = unquote(shown);
    if (!read_back || *read_back != repaired) std::abort();
    if (orxd::quoted(repaired) != shown) std::abort();

    const auto word = shell_unquote(orxd::shell_quote(bytes));
    if (!word || *word != bytes) std::abort();

    const std::string stripped = orxd::strip_terminal_sequences(bytes);
    if (stripped.find_first_of("\x1b\r") != std::string::npos) std::abort();
    if (stripped.size() > bytes.size()) std::abort();
    if (bytes.find_first_of("\x1b\r") == std::string_view::npos && stripped != bytes) std::abort();
    return 0;
}
