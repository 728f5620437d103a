#include "pam/authorized_keys.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "common/wire.hpp"

namespace orxd {

namespace {

// How much of a name from the file (a key type, an option) the log shows.
constexpr std::size_t kShownKeyFileName = 40;

// The key types a login can use: those the engine verifies, RSA only with SHA-2 signatures (the
// engine is told so) and the security-key types.
constexpr std::array<std::string_view, 7> kAcceptedTypes = {
    "ssh-ed25519",          "ecdsa-sha2-nistp256",        "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521",  "ssh-rsa",                    "sk-ssh-ed25519@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com",
};

// Types OpenSSH would read at the start of a line: a line starting with one has no options, and says
// that it holds a key this daemon does not take.
constexpr std::array<std::string_view, 9> kRefusedTypes = {
    "ssh-dss",
    "ssh-ed25519-cert-v01@openssh.com",
    "ssh-rsa-cert-v01@openssh.com",
    "ssh-dss-cert-v01@openssh.com",
    "ecdsa-sha2-nistp256-cert-v01@openssh.com",
    "ecdsa-sha2-nistp384-cert-v01@openssh.com",
    "ecdsa-sha2-nistp521-cert-v01@openssh.com",
    "sk-ssh-ed25519-cert-v01@openssh.com",
    "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com",
};

// Options that only take something away that the daemon never gives (it forwards nothing and runs no
// rc file): honoured by doing nothing.
constexpr std::array<std::string_view, 4> kNothingToDo = {
    "no-port-forwarding", "no-agent-forwarding", "no-x11-forwarding", "no-user-rc",
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

void skip_blanks(std::string_view& rest)
{
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
}

std::string_view take_token(std::string_view& rest)
{
    std::size_t end = 0;
    while (end < rest.size() && !is_blank(rest[end])) ++end;
    std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end);
    return token;
}

// A quoted option value: "..." where \" stands for a quote and every other byte for itself.
std::optional<std::string> take_quoted(std::string_view& rest)
{
    if (rest.empty() || rest.front() != '"') return std::nullopt;
    rest.remove_prefix(1);
    std::string value;
    while (!rest.empty()) {
        char c = rest.front();
        rest.remove_prefix(1);
        if (c == '"') return value;
        if (c == '\\' && !rest.empty() && rest.front() == '"') {
            value += '"';
            rest.remove_prefix(1);
            continue;
        }
        value += c;
    }
    return std::nullopt;
}

struct Options {
    std::optional<std::string> from;
    bool no_pty = false;
    bool cert_authority = false;
    std::optional<std::string> principals;
};

// Options up to the first blank outside quotes; the reason when the line must be skipped.
std::variant<Options, SkippedLine> take_options(std::string_view& rest)
{
    Options options;
    for (;;) {
        std::size_t end = 0;
        while (end < rest.size() && rest[end] != '=' && rest[end] != ',' && !is_blank(rest[end])) ++end;
        const std::string name = lower(rest.substr(0, end));
        rest.remove_prefix(end);
        if (name.empty()) return SkippedLine{"malformed options"};
        std::optional<std::string> value;
        if (!rest.empty() && rest.front() == '=') {
            rest.remove_prefix(1);
            value = take_quoted(rest);
            if (!value) return SkippedLine{"malformed value of option " + printable_name(name, kShownKeyFileName)};
        }
        if (name == "from" && value) {
            if (options.from) return SkippedLine{"more than one from= option"};
            options.from = std::move(value);
        } else if (name == "principals" && value) {
            if (options.principals) return SkippedLine{"more than one principals= option"};
            options.principals = std::move(value);
        } else if (!value && name == "cert-authority") {
            options.cert_authority = true;
        } else if (!value && (name == "restrict" || name == "no-pty")) {
            options.no_pty = true;
        } else if (!value && name == "pty") {
            options.no_pty = false;  // after restrict: the one thing restrict took that a login needs
        } else if (value || !listed(kNothingToDo, name)) {
            return SkippedLine{"option " + printable_name(name, kShownKeyFileName) + (value ? "=" : "") +
                               " is not supported"};
        }
        if (rest.empty()) return SkippedLine{"no key after the options"};
        if (is_blank(rest.front())) {
            // Without cert-authority the list would narrow nothing: better skipped than read as a plain key.
            if (options.principals && !options.cert_authority) return SkippedLine{"principals= without cert-authority"};
            return options;
        }
        if (rest.front() != ',') return SkippedLine{"malformed options"};
        rest.remove_prefix(1);
    }
}

KeyLine parse_key(std::string_view rest, Options options)
{
    skip_blanks(rest);
    const std::string_view type = take_token(rest);
    if (type.empty()) return SkippedLine{"no key"};
    if (listed(kRefusedTypes, type))
        return SkippedLine{"key type " + printable_name(type, kShownKeyFileName) + " is not accepted"};
    if (!listed(kAcceptedTypes, type))
        return SkippedLine{"unknown key type " + printable_name(type, kShownKeyFileName)};
    skip_blanks(rest);
    auto blob = base64_decode(take_token(rest));
    if (!blob || blob->empty()) return SkippedLine{"malformed key data"};
    WireReader reader(*blob);
    auto named = reader.string();
    if (!named || *named != type)
        return SkippedLine{"the key data does not match its type " + printable_name(type, kShownKeyFileName)};
    return AuthorizedKey{std::string(type),
                         std::move(*blob),
                         std::move(options.from),
                         options.no_pty,
                         options.cert_authority,
                         std::move(options.principals),
                         0};
}

// Wildcards as OpenSSH matches them: '*' any run, '?' any one character; case does not matter.
bool wildcard_matches(std::string_view text, std::string_view pattern)
{
    std::size_t t = 0, p = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && lower(pattern[p]) == lower(text[t])))) {
            ++t;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

struct Address {
    int family = 0;
    std::array<unsigned char, 16> bytes{};
    std::size_t size() const { return family == AF_INET ? 4 : 16; }
};

std::optional<Address> parse_address(std::string_view text)
{
    if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    char buffer[INET6_ADDRSTRLEN] = {};
    std::memcpy(buffer, text.data(), text.size());
    Address address;
    if (::inet_pton(AF_INET, buffer, address.bytes.data()) == 1) {
        address.family = AF_INET;
        return address;
    }
    if (::inet_pton(AF_INET6, buffer, address.bytes.data()) == 1) {
        address.family = AF_INET6;
        return address;
    }
    return std::nullopt;
}

bool prefix_equal(const Address& a, const Address& b, unsigned bits)
{
    for (std::size_t i = 0; i < a.size() && bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
        const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
        if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
    }
    return true;
}

// 1 when `address` is in the block, 0 when not, -1 when the block is not a valid one (bits set beyond
// its length count as invalid, as in OpenSSH).
int cidr_match(std::string_view block, const std::optional<Address>& address)
{
    const std::size_t slash = block.find('/');
    auto network = parse_address(block.substr(0, slash));
    const std::string_view length_text = block.substr(slash + 1);
    unsigned bits = 0;
    auto [end, error] = std::from_chars(length_text.data(), length_text.data() + length_text.size(), bits);
    if (!network || error != std::errc() || end != length_text.data() + length_text.size() || length_text.empty() ||
        bits > network->size() * 8) {
        return -1;
    }
    // The network's bits past its length must be zero.
    for (unsigned i = bits; i < network->size() * 8; ++i) {
        if ((network->bytes[i / 8] >> (7 - i % 8)) & 1u) return -1;
    }
    if (!address || address->family != network->family) return 0;
    return prefix_equal(*address, *network, bits) ? 1 : 0;
}

}  // namespace

KeyLine parse_authorized_key_line(std::string_view line)
{
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    skip_blanks(line);
    if (line.empty() || line.front() == '#') return NoKey{};
    std::string_view probe = line;
    const std::string_view first = take_token(probe);
    if (listed(kAcceptedTypes, first) || listed(kRefusedTypes, first)) return parse_key(line, Options{});
    auto options = take_options(line);
    if (auto* skipped = std::get_if<SkippedLine>(&options)) return std::move(*skipped);
    return parse_key(line, std::move(std::get<Options>(options)));
}

AuthorizedKeys parse_authorized_keys(std::string_view text)
{
    AuthorizedKeys result;
    if (text.size() > kMaxAuthorizedKeysBytes) {
        text = text.substr(0, kMaxAuthorizedKeysBytes);
        result.notes.push_back("only the first 1 MiB is read");
    }
    std::size_t number = 0;
    while (!text.empty()) {
        if (number == kMaxAuthorizedKeysLines) {
            result.notes.push_back("only the first 10000 lines are read");
            break;
        }
        ++number;
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        KeyLine parsed = parse_authorized_key_line(line);
        if (auto* key = std::get_if<AuthorizedKey>(&parsed)) {
            key->line = number;
            result.keys.push_back(std::move(*key));
        } else if (auto* skipped = std::get_if<SkippedLine>(&parsed)) {
            result.notes.push_back("line " + std::to_string(number) + " skipped: " + skipped->reason);
        }
    }
    return result;
}

std::size_t rsa_modulus_bits(std::string_view blob)
{
    WireReader in(blob);
    auto type = in.string();
    auto exponent = in.string();
    auto modulus = in.string();
    if (!type || *type != "ssh-rsa" || !exponent || !modulus) return 0;
    std::string_view n = *modulus;
    while (!n.empty() && n.front() == '\0') n.remove_prefix(1);  // an mpint's sign byte
    if (n.empty()) return 0;
    std::size_t bits = n.size() * 8;
    for (unsigned top = static_cast<unsigned char>(n.front()); (top & 0x80u) == 0; top <<= 1) --bits;
    return bits;
}

bool address_matches(std::string_view patterns, std::string_view address)
{
    const auto parsed = parse_address(address);
    bool found = false;
    while (true) {
        const std::size_t comma = patterns.find(',');
        std::string_view pattern = patterns.substr(0, comma);
        const bool negated = !pattern.empty() && pattern.front() == '!';
        if (negated) pattern.remove_prefix(1);
        bool matched = false;
        if (pattern.find('/') != std::string_view::npos) {
            const int result = cidr_match(pattern, parsed);
            if (result < 0) return false;
            matched = result == 1;
        } else if (!pattern.empty()) {
            matched = wildcard_matches(address, pattern);
        }
        if (matched && negated) return false;
        found = found || matched;
        if (comma == std::string_view::npos) return found;
        patterns.remove_prefix(comma + 1);
    }
}

}  // namespace orxd
