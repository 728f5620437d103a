#pragma once
// SSH public keys of the types a certificate or its authority may have (Ed25519, ECDSA on the NIST
// curves, RSA), read strictly from the SSH wire encoding, and what OpenSSL does with one here: check a
// signature it made (a certificate authority's; the user's own signature is the engine's to check)
// and give its fingerprint.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/wire.hpp"

namespace orxd {

// The bounds on an RSA authority's modulus: what a login key needs at least, and at most what OpenSSH
// reads (a bigger one only makes each check slower).
inline constexpr std::size_t kMinCaRsaBits = 2048;
inline constexpr std::size_t kMaxRsaBits = 16384;

// Whether `type` names a key read_key_fields knows ("ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...).
bool known_key_type(std::string_view type);

// Reads the fields that follow a `type` key's name from `in` (in a key blob, or in a certificate after
// its nonce), each checked for its shape: the Ed25519 key's length, the curve's name and an
// uncompressed point of its size, positive RSA integers in their shortest form. Gives the key as a
// plain blob: its type name, then the fields.
Result<std::string> read_key_fields(WireReader& in, std::string_view type);

// The type name at the head of a key blob ("" when there is none).
std::string key_type_of(std::string_view blob);

// Checks an SSH signature made by the key `key_blob` over `data`: `algorithm` and `signature` are the
// two strings of the signature's encoding (RFC 4253 6.6). The algorithm must be the key's own: for RSA
// only rsa-sha2-256 and rsa-sha2-512 (never SHA-1), and a modulus within the bounds above.
Result<void> verify_signature(std::string_view key_blob, std::string_view algorithm, std::string_view signature,
                              std::string_view data);

// OpenSSL reads its configuration and fetches each algorithm from its provider at first use: the PAM
// broker does that once, before it forks its transactions, so that no certificate login pays for it.
void prepare_signature_checks();

// "SHA256:" and the unpadded base64 of the blob's SHA-256, as ssh-keygen -l shows it.
std::string key_fingerprint(std::string_view key_blob);

}  // namespace orxd
