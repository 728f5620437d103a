#pragma once
// The OpenSSH private key format: the unencrypted "openssh-key-v1" binary layout, its public key blob and
// the base64 armour around them, as ssh-keygen writes and OpenSSH reads them. Texts and bytes only: the
// host key (host_key.hpp) turns a checked text into libssh's key.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace orxd {

// The first line of the armour; libssh takes any text that holds it for a key of this format.
inline constexpr std::string_view kOpensshKeyBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";

// The unencrypted "openssh-key-v1" text of an Ed25519 key with an empty comment, laid out as ssh-keygen
// writes it (70-character base64 lines, padding to a multiple of 8).
std::string encode_openssh_ed25519(const std::array<std::uint8_t, 32>& seed, const std::array<std::uint8_t, 32>& pub,
                                   std::uint32_t checkint);

// The same key in the layout above, whatever line lengths or stray whitespace `text` had, once the key
// inside has passed the checks libssh leaves out: one unencrypted key, check integers that agree, public
// and private types that agree, a type libssh knows, and for Ed25519 the exact sizes, padding and a seed
// that matches its public key.
Result<std::string> canonical_openssh_key(std::string_view text);

// The public half of an Ed25519 seed.
Result<std::array<std::uint8_t, 32>> ed25519_public_key(const std::array<std::uint8_t, 32>& seed);

}  // namespace orxd
