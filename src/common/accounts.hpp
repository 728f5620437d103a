#pragma once
// Accounts and groups as the system's databases (NSS: files, LDAP, ...) know them. Every call may block
// on a remote directory: callers run them in the connection's own thread, never between fork and exec.

#include <string>
#include <vector>

namespace orxd {

// The names of the account's groups: its primary group (when the password database knows the account)
// and every group that lists it as a member. Empty when nothing is known of it.
std::vector<std::string> group_names_of(const std::string& account);

bool user_exists(const std::string& name);
bool group_exists(const std::string& name);

}  // namespace orxd
