#pragma once
// The one host key the server signs with: the system key file, else a key saved under the home directory
// of the user the daemon runs as, else a fresh Ed25519 key that is saved there for the next start.

#include <optional>
#include <string>
#include <string_view>

#include <libssh/libssh.h>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace orxd {

using KeyPtr = CPtr<ssh_key_struct, ssh_key_free>;

// Never fails for want of a key: every problem with a stored key is logged under log::kSecret and the next
// source is tried. The only error is a failure of the system's random source while generating a key.
Result<KeyPtr> obtain_host_key(const std::string& host_key_path);

// HOME when set and not empty, else the password database's home directory of the real user.
std::optional<std::string> home_directory();

// `home` joined with ".orxd/ed25519_key", with exactly one "/" between them unless `home` ends in one.
std::string saved_key_path(std::string_view home);

// Decoder for the system key file: the OpenSSH private key format (any type libssh supports), PKCS#1 RSA
// and PKCS#8 (Ed25519 included). Encrypted keys fail; nothing ever prompts for a passphrase.
Result<KeyPtr> decode_private_key(std::string_view text);

// Decoder for the saved key: the OpenSSH private key format only. An Ed25519 key must have a seed that
// matches its public key.
Result<KeyPtr> decode_openssh_key(std::string_view text);

}  // namespace orxd
