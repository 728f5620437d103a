#pragma once
// OpenSSH certificates (PROTOCOL.certkeys in OpenSSH's sources): a public key with the names, the
// times and the options that a certificate authority signed for it. The bytes come from the client, so
// the parse is strict: every length is checked, every list read to its end, nothing may follow the
// signature, and only the key types a login may use are read. A parsed certificate is not yet a trusted
// one: verify_ca_signature checks its signature, and check_certificate (certificate_check.hpp) the rest.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace orxd {

inline constexpr std::uint32_t kUserCertificate = 1;
inline constexpr std::uint32_t kHostCertificate = 2;

// How much of a name from a certificate (its type, an option's name) the log shows.
inline constexpr std::size_t kShownCertificateName = 48;

// OpenSSH reads no more principals than this.
inline constexpr std::size_t kMaxCertificatePrincipals = 256;

// A critical option or an extension: its name and its data as signed (for most, a string inside).
struct CertificateOption {
    std::string name;
    std::string data;
};

struct Certificate {
    std::string type;  // "ssh-ed25519-cert-v01@openssh.com", ...
    std::string nonce;
    std::string key;  // the certified key as a plain key blob ("ssh-ed25519" and its fields)
    std::uint64_t serial = 0;
    std::uint32_t kind = 0;  // kUserCertificate or kHostCertificate
    std::string key_id;
    std::vector<std::string> principals;
    std::uint64_t valid_after = 0;
    std::uint64_t valid_before = 0;
    std::vector<CertificateOption> critical_options;  // each name at most once
    std::vector<CertificateOption> extensions;        // each name at most once
    std::string reserved;
    std::string signature_key;        // the authority's key blob; never itself a certificate
    std::string signature_algorithm;  // "ssh-ed25519", "rsa-sha2-512", ...
    std::string signature;            // the signature proper, as that algorithm lays it out
    std::string signed_part;          // the bytes the signature covers: all that precede it
};

// The certificate key types read: Ed25519, ECDSA on the NIST curves and RSA (whose certificates
// carry SHA-2 signatures as "rsa-sha2-256-cert-v01@openssh.com" and "rsa-sha2-512-cert-v01@openssh.com",
// while the blob names "ssh-rsa-cert-v01@openssh.com").
bool is_certificate_type(std::string_view type);

// The whole blob as the client sent it, or why it is not a certificate this daemon reads.
Result<Certificate> parse_certificate(std::string_view blob);

// The one string that most options' data holds, when it holds exactly that.
std::optional<std::string> option_string(std::string_view data);

// Whether the authority's key made the certificate's signature over its signed part.
Result<void> verify_ca_signature(const Certificate& certificate);

}  // namespace orxd
