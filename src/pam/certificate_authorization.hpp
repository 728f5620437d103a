#pragma once
// Whether an account accepts a certificate: its authority is looked up in the system's file of trusted
// CA keys and on the cert-authority lines of the account's authorized_keys, the authority's signature
// is checked once an authority is found, and then what the certificate says (check_certificate). Runs
// in a PAM transaction's process, as key_authorization.hpp does for plain keys.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pam/authorized_keys.hpp"
#include "pam/certificate.hpp"
#include "pam/key_check.hpp"

namespace orxd {

// The system's file of trusted user CA keys, named after sshd's TrustedUserCAKeys. One key a line, as
// in authorized_keys (options are not read); it must belong to root, be a regular file reached without
// a link, and be writable by nobody else. A missing file trusts nobody.
inline constexpr const char* kTrustedUserCaKeysPath = "/etc/ssh/orxd_trusted_user_ca_keys";

// The file's keys at `path`, or nothing (with a note when the file exists but cannot be trusted).
std::vector<AuthorizedKey> read_trusted_ca_keys(const std::string& path, std::vector<std::string>& notes);

// The decision for a certificate whose blob is `offer.blob`, given the trusted CA keys and the
// account's authorized_keys (nullopt when it has none that can be read).
KeyCheck check_certificate_key(std::string_view account, const KeyOffer& offer,
                               const std::vector<AuthorizedKey>& trusted_cas, const AuthorizedKeys* authorized);

}  // namespace orxd
