#pragma once
// Whether an account accepts a public key: its ~/.ssh/authorized_keys, read the way OpenSSH's
// StrictModes asks, and the key looked up in it. Runs in a PAM transaction's process (pam_broker.hpp),
// as root but without following a link: the home directory comes from the password database, and from
// there each component is opened relative to its directory's descriptor with O_NOFOLLOW and checked on
// that descriptor, so what is checked is what is read and no link or rename the account makes can steer
// the read elsewhere. The home, ~/.ssh and the file must belong to root or the account and be writable
// by neither group nor others; otherwise the file is ignored, and a note says why.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pam/authorized_keys.hpp"
#include "pam/key_check.hpp"

namespace orxd {

// The file's bytes (at most kMaxAuthorizedKeysBytes + 1, so that a longer file shows as longer), or
// nullopt with a note when the file is missing, unsafe or unreadable (no note when it is just missing).
std::optional<std::string> read_authorized_keys(const std::string& home, uid_t owner, std::vector<std::string>& notes);

// The lines of `keys` that accept `offer`: the same key, a from= that matches, and no no-pty.
KeyCheck find_key(const AuthorizedKeys& keys, const KeyOffer& offer);

// The whole check for `account`: its home from the password database, the file, the lookup; for a
// certificate, the lookup of its authority and its checks (certificate_authorization.hpp).
KeyCheck check_authorized_key(const std::string& account, const KeyOffer& offer);

}  // namespace orxd
