#pragma once
// The public key of a client's "publickey" request, as the daemon looks at it: its type, its blob for
// the lookup, its fingerprint for the records, and whether its type and size are ones a login may use.
// What a key transaction takes to the account's authorized_keys is a KeyOffer (pam/key_offer.hpp).

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <optional>
#include <string>

#include "pam/certificate.hpp"

namespace orxd {

struct OfferedKey {
    std::string type;         // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
    std::string blob;         // the SSH wire encoding (a certificate's whole blob)
    std::string fingerprint;  // "SHA256:" and unpadded base64, as ssh-keygen -l shows it (a certificate's key's)
    std::string refusal;      // why the key cannot be used, for the operational log; empty when it can
    // A certificate as read, for the records: whether it is trusted is the PAM transaction's to decide.
    std::optional<Certificate> certificate;
};

// Types a login may use (RSA only with SHA-2 signatures: the engine is told to refuse "ssh-rsa" ones).
// The engine checks each request's signature against this list.
inline constexpr const char* kAcceptedSignatures =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,"
    "sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com,"
    "ssh-ed25519-cert-v01@openssh.com,ecdsa-sha2-nistp256-cert-v01@openssh.com,"
    "ecdsa-sha2-nistp384-cert-v01@openssh.com,ecdsa-sha2-nistp521-cert-v01@openssh.com,"
    "rsa-sha2-512-cert-v01@openssh.com,rsa-sha2-256-cert-v01@openssh.com";

inline constexpr std::size_t kMinRsaBits = 2048;

// nullopt when the request carries no key the engine could read (it then never reaches the daemon).
std::optional<OfferedKey> offered_key(ssh_message message);

}  // namespace orxd
