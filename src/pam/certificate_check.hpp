#pragma once
// Whether a certificate whose authority is trusted lets an account log in, as sshd decides it for
// TrustedUserCAKeys and for cert-authority lines, narrowed to what this daemon does: it runs no
// command, so a certificate that forces one is refused, and a login is a session with a terminal, so
// the certificate must permit one. A pure function of the certificate, where its authority was found,
// the account, the client's address and the time; the signature is verify_ca_signature's to check.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pam/certificate.hpp"

namespace orxd {

// The authority's key is in the system's file of trusted CA keys: the account must be a principal.
struct TrustedCaFile {};

// The authority's key is on a cert-authority line of the account's authorized_keys. With the line's
// principals= option, a principal of the certificate must be in that list, and the account name is not
// looked at (as in OpenSSH); without it the account must be a principal.
struct CertAuthorityLine {
    std::optional<std::string> principals;
};

using CaListing = std::variant<TrustedCaFile, CertAuthorityLine>;

// Each check, in the order they are made.
enum class CertificateCheck {
    user_certificate,  // a user certificate, not a host one
    not_yet_valid,
    expired,
    principal,
    critical_option,  // only known critical options, each well formed
    force_command,
    source_address,
    permit_pty,
};

struct CertificateVerdict {
    std::optional<CertificateCheck> failed;  // the first check that failed; none when accepted
    std::string reason;                      // what failed, for the operational log and never for the client

    bool accepted() const { return !failed; }
};

// `account` is the account part of the login name; `address` the client's address without a scope.
CertificateVerdict check_certificate(const Certificate& certificate, const CaListing& listing, std::string_view account,
                                     std::string_view address, std::chrono::system_clock::time_point now);

// source-address: a comma-separated list of addresses and CIDR blocks, IPv4 or IPv6 (no wildcards, no
// negation, no host names). nullopt when the list is not a valid one, which refuses any address.
std::optional<bool> source_address_allows(std::string_view list, std::string_view address);

// The fields sshd records for an accepted certificate:
// "<type> ID <key id> (serial <n>) CA <CA key type> SHA256:<CA key fingerprint>".
std::string certificate_record(const Certificate& certificate);

}  // namespace orxd
