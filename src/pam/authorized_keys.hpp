#pragma once
// The authorized_keys format as OpenSSH reads it: one key a line, "[options] type base64 [comment]".
// Pure functions over bytes: the file's owner writes them, so nothing in them is trusted, and every
// line that cannot be honoured in full is skipped rather than half-honoured.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orxd {

// A key line that can be honoured.
struct AuthorizedKey {
    std::string type;                 // the key type, as in the blob ("ssh-ed25519", "ssh-rsa", ...)
    std::string blob;                 // the public key in the SSH wire encoding
    std::optional<std::string> from;  // the from="pattern-list" option, unquoted
    bool no_pty = false;              // no-pty (or restrict without pty): no session can start here
    bool cert_authority = false;      // the key is a certificate authority's, never a login key itself
    std::optional<std::string> principals;  // principals="list", only with cert-authority
    std::size_t line = 0;             // its line in the file, counted from 1 (0 for a lone line)
};

// A line with nothing to say: blank, or a comment.
struct NoKey {};

// Why a line is skipped, in words for the operational log (never quoting the line itself).
struct SkippedLine {
    std::string reason;
};

using KeyLine = std::variant<NoKey, AuthorizedKey, SkippedLine>;

// One line, without its line end.
KeyLine parse_authorized_key_line(std::string_view line);

// How much of a file is read: OpenSSH reads any size; an appliance bounds what one login may cost.
inline constexpr std::size_t kMaxAuthorizedKeysBytes = 1 << 20;
inline constexpr std::size_t kMaxAuthorizedKeysLines = 10000;

struct AuthorizedKeys {
    std::vector<AuthorizedKey> keys;
    std::vector<std::string> notes;  // one per skipped line, "line N: reason", and one if the file was cut
};

// The whole file: its first kMaxAuthorizedKeysLines lines within kMaxAuthorizedKeysBytes.
AuthorizedKeys parse_authorized_keys(std::string_view text);

// The modulus length of an "ssh-rsa" key blob in bits; 0 for anything else.
std::size_t rsa_modulus_bits(std::string_view blob);

// from="pattern-list": true when `address` (an IPv4 or IPv6 address in text) matches a pattern of the
// comma-separated list and no negated pattern ("!pattern"). Patterns are wildcards (*, ?) matched
// against the address text, or CIDR blocks; an invalid CIDR block makes the whole list fail, as in
// OpenSSH. There are no host names: the daemon looks none up.
bool address_matches(std::string_view patterns, std::string_view address);

}  // namespace orxd
