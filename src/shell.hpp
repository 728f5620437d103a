#pragma once
// The program behind a plain login: the appliance's command shell on an ORX device, the account's own
// login shell through su elsewhere.

#include <string>
#include <string_view>
#include <vector>

namespace orxd {

struct Command {
    std::string program;
    std::vector<std::string> args;
};

// True when the login went through TACACS+: on a device, the first TACPLUS_AUTH entry of the PAM
// environment says "1". `pam_env` is nullptr when PAM gave no list; entries are "name=value".
bool tacacs_login(bool device_mode, const std::vector<std::string>* pam_env);

Command shell_command(bool device_mode, bool tacacs, std::string_view account);

}  // namespace orxd
