#include "common/text.hpp"

#include <cstdint>
#include <cstring>
#include <iterator>

#include <fmt/format.h>
#include <utf8proc.h>

namespace orxd {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the run of ASCII bytes at the start of [p, p + n). Client input and program output
// are mostly ASCII, so this carries most of the work of the UTF-8 routines eight bytes at a time.
std::size_t ascii_prefix(const unsigned char* p, std::size_t n)
{
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        if ((word & 0x8080808080808080ULL) != 0) break;
    }
    while (i < n && p[i] < 0x80) ++i;
    return i;
}

struct Decoded {
    char32_t code_point;
    std::size_t length;  // of the sequence, or of the maximal ill-formed subpart
    bool valid;
};

// Decodes the sequence at p (n >= 1) using the well-formed byte ranges of Unicode's table 3-7:
// the second byte's range depends on the lead byte, which excludes overlongs, surrogates and
// values above U+10FFFF. An ill-formed sequence reports how many bytes form its maximal subpart.
Decoded decode(const unsigned char* p, std::size_t n)
{
    unsigned char lead = p[0];
    if (lead < 0x80) return {lead, 1, true};

    std::size_t need = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
        cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        cp = lead & 0x0Fu;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        cp = lead & 0x07u;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return {0xFFFD, 1, false};
    }
    for (std::size_t i = 1; i < need; ++i) {
        if (i >= n || p[i] < lo || p[i] > hi) return {0xFFFD, i, false};
        cp = (cp << 6) | (p[i] & 0x3Fu);
        lo = 0x80;
        hi = 0xBF;
    }
    return {cp, need, true};
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Offset of the first ill-formed subpart, or npos; `length` receives the subpart's length.
std::size_t first_invalid(std::string_view bytes, std::size_t from, std::size_t& length)
{
    const unsigned char* p = bytes_of(bytes);
    std::size_t n = bytes.size();
    std::size_t i = from;
    while (i < n) {
        i += ascii_prefix(p + i, n - i);
        if (i == n) break;
        Decoded d = decode(p + i, n - i);
        if (!d.valid) {
            length = d.length;
            return i;
        }
        i += d.length;
    }
    return std::string_view::npos;
}

// Rust's char::is_printable, which classes as unprintable the categories Cc, Cf, Cs, Co, Cn, Zl,
// Zp and every Zs but U+0020; plus Grapheme_Extend, which a reader could not otherwise see
// because it combines with the quote or character before it.
bool needs_unicode_escape(char32_t cp)
{
    const utf8proc_property_t* prop = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
    switch (prop->category) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
        return true;
    case UTF8PROC_CATEGORY_ZS:
        return cp != U' ';
    default:
        break;
    }
    // The grapheme break class Extend is Grapheme_Extend plus the emoji skin-tone modifiers,
    // which are ordinary visible symbols.
    bool emoji_modifier = cp >= 0x1F3FB && cp <= 0x1F3FF;
    return prop->boundclass == UTF8PROC_BOUNDCLASS_EXTEND && !emoji_modifier;
}

void append_unicode_escape(std::string& out, char32_t cp)
{
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
}

bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

void append_escaped_ascii(std::string& out, unsigned char c)
{
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    case '\n': out += "\\n"; break;
    case '\0': out += "\\0"; break;
    default: append_unicode_escape(out, c); break;
    }
}

// The line and paragraph separators, which some log viewers break lines at, and the bidirectional
// embedding, override and isolate controls, which make a reader see the text in another order:
// U+2028-U+202E (E2 80 A8 to E2 80 AE) and U+2066-U+2069 (E2 81 A6 to E2 81 A9). The code point, or 0.
char32_t line_or_direction_control(const unsigned char* p, std::size_t n)
{
    if (n < 3 || p[0] != 0xE2) return 0;
    const bool separators_and_embeddings = p[1] == 0x80 && p[2] >= 0xA8 && p[2] <= 0xAE;
    const bool isolates = p[1] == 0x81 && p[2] >= 0xA6 && p[2] <= 0xA9;
    if (!separators_and_embeddings && !isolates) return 0;
    return 0x2000 | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
}

// The length in bytes of the first `limit` characters of UTF-8 text (a byte that is not a continuation
// byte starts a character).
std::size_t character_prefix(std::string_view text, std::size_t limit)
{
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && characters++ == limit) return i;
    }
    return text.size();
}

constexpr char kEsc = '\x1b';

bool in_range(char c, unsigned char lo, unsigned char hi)
{
    auto u = static_cast<unsigned char>(c);
    return u >= lo && u <= hi;
}

// Length of the escape sequence that starts with ESC at s[i]; an unfinished sequence runs to the
// end of the text.
std::size_t escape_length(std::string_view s, std::size_t i)
{
    std::size_t n = s.size();
    std::size_t j = i + 1;
    if (j == n) return 1;
    char kind = s[j++];
    switch (kind) {
    case '[':  // CSI: parameter and intermediate bytes, then one final byte
        while (j < n && in_range(s[j], 0x20, 0x3F)) ++j;
        if (j < n && in_range(s[j], 0x40, 0x7E)) ++j;
        return j - i;
    case ']':  // OSC, DCS, SOS, PM, APC: a string ended by BEL or ST (ESC \)
    case 'P':
    case 'X':
    case '^':
    case '_':
        while (j < n) {
            if (s[j] == '\a') return j + 1 - i;
            if (s[j] == kEsc) {
                // Any other escape cuts the string short and is then taken on its own.
                return (j + 1 < n && s[j + 1] == '\\') ? j + 2 - i : j - i;
            }
            ++j;
        }
        return j - i;
    default:  // ESC, intermediate bytes, one final byte: "ESC c", "ESC ( B", "ESC 7" ...
        j = i + 1;
        while (j < n && in_range(s[j], 0x20, 0x2F)) ++j;
        if (j < n && in_range(s[j], 0x30, 0x7E)) ++j;
        return j - i;
    }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes)
{
    std::size_t length = 0;
    return first_invalid(bytes, 0, length) == std::string_view::npos;
}

std::string lossy_utf8(std::string_view bytes)
{
    std::size_t length = 0;
    std::size_t bad = first_invalid(bytes, 0, length);
    if (bad == std::string_view::npos) return std::string(bytes);

    std::string out;
    out.reserve(bytes.size() + 2 * kReplacement.size());
    std::size_t done = 0;
    while (bad != std::string_view::npos) {
        out.append(bytes.substr(done, bad - done));
        out.append(kReplacement);
        done = bad + length;
        bad = first_invalid(bytes, done, length);
    }
    out.append(bytes.substr(done));
    return out;
}

std::string printable_name(std::string_view name, std::size_t limit)
{
    std::string out;
    for (char c : name.substr(0, limit)) out += (c > ' ' && c < 0x7F) ? c : '?';
    if (name.size() > limit) out += "...";
    return out;
}

std::string quoted(std::string_view text)
{
    const unsigned char* p = bytes_of(text);
    std::size_t n = text.size();
    std::string out;
    out.reserve(n + 2);
    out += '"';
    std::size_t i = 0;
    while (i < n) {
        std::size_t start = i;
        while (i < n && plain_ascii(p[i])) ++i;
        out.append(text.substr(start, i - start));
        if (i == n) break;

        if (p[i] < 0x80) {
            append_escaped_ascii(out, p[i]);
            ++i;
            continue;
        }
        Decoded d = decode(p + i, n - i);
        if (!d.valid) {
            out.append(kReplacement);
        } else if (needs_unicode_escape(d.code_point)) {
            append_unicode_escape(out, d.code_point);
        } else {
            out.append(text.substr(i, d.length));
        }
        i += d.length;
    }
    out += '"';
    return out;
}

std::string escape_controls(std::string_view text)
{
    const std::size_t kept = character_prefix(text, kRecordTextLimit);
    std::string out = escape_line(text.substr(0, kept));
    if (kept < text.size()) fmt::format_to(std::back_inserter(out), "...[{} more bytes]", text.size() - kept);
    return out;
}

std::string escape_line(std::string_view text)
{
    const unsigned char* p = bytes_of(text);
    const std::size_t n = text.size();
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] < 0x20 || p[i] == 0x7F) {
            append_escaped_ascii(out, p[i]);
        } else if (p[i] == 0xC2 && i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) {
            // The C1 controls, U+0080-U+009F, are the two-byte sequences C2 80 to C2 9F.
            append_unicode_escape(out, p[++i]);
        } else if (const char32_t cp = line_or_direction_control(p + i, n - i); cp != 0) {
            append_unicode_escape(out, cp);
            i += 2;
        } else {
            out += static_cast<char>(p[i]);
        }
    }
    return out;
}

std::string shell_quote(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string strip_terminal_sequences(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t special = text.find_first_of("\x1b\r", i);
        if (special == std::string_view::npos) special = text.size();
        out.append(text.substr(i, special - i));
        i = special;
        if (i == text.size()) break;
        i += text[i] == '\r' ? 1 : escape_length(text, i);
    }
    return out;
}

}  // namespace orxd
