#pragma once
// The public key of a client's "publickey" request, as the daemon looks at it: its type, its blob for
// the lookup, its fingerprint for the records, and whether its type and size are ones a login may use.
// What a key transaction takes to the account's authorized_keys is a KeyOffer (pam/key_offer.hpp).

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <optional>
#include <string>
#include <string_view>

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
// The engine checks each request's signature against this list, and lists it to clients.
//
// Security keys (sk-ssh-ed25519@openssh.com, sk-ecdsa-sha2-nistp256@openssh.com) are not among them.
// Their signatures carry flags, and OpenSSH refuses one without user presence (the key was not
// touched) unless the key's line says no-touch-required; libssh 0.10.6 verifies the signature over
// the flags but keeps them to itself (no accessor, no hook on the request's packet), so the daemon
// cannot tell a touched key from one signing on its own (malware on the client's machine). Until it
// can, such keys are refused: a query is answered with a failure (OpenSSH then never asks for the
// touch) and the engine refuses a signature of these types.
inline constexpr const char* kAcceptedSignatures =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,"
    "ssh-ed25519-cert-v01@openssh.com,ecdsa-sha2-nistp256-cert-v01@openssh.com,"
    "ecdsa-sha2-nistp384-cert-v01@openssh.com,ecdsa-sha2-nistp521-cert-v01@openssh.com,"
    "rsa-sha2-512-cert-v01@openssh.com,rsa-sha2-256-cert-v01@openssh.com";

inline constexpr std::size_t kMinRsaBits = 2048;

// Why a security key is refused, in the operational log.
inline constexpr std::string_view kSecurityKeyRefusal =
    "security keys are not accepted: whether the key was touched cannot be checked";

// nullopt when the request carries no key the engine could read (it then never reaches the daemon).
std::optional<OfferedKey> offered_key(ssh_message message);

}  // namespace orxd
