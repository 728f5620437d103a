#pragma once
// Accounts and groups as the system's databases (NSS: files, LDAP, ...) know them. Every call may block
// on a remote directory: callers run them in the connection's own thread, never between fork and exec.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace orxd {

// The names among `wanted` of the groups the account is in: its primary group (when the password
// database knows the account) and every group that lists it as a member. A lookup that fails (a
// directory that does not answer, an entry too large to read) is an error, never "in no group", unless
// another of `wanted` is one of the account's groups: the answer to "in any of them?" stands then.
Result<std::vector<std::string>> groups_among(const std::string& account, std::span<const std::string> wanted);

// The password database's own spelling of the account (pw_name): a database that matches names without
// regard to case gives "bob" for "BOB". Nullopt inside when the database does not know the account.
Result<std::optional<std::string>> canonical_account(const std::string& account);

// For warnings only: a failed lookup counts as unknown.
bool user_exists(const std::string& name);
bool group_exists(const std::string& name);

}  // namespace orxd
