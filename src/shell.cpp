#include "shell.hpp"

#include "common/text.hpp"

#include <utility>

namespace orxd {

namespace {

constexpr std::string_view kApplianceShell = "/usr/sbin/orxsh";
constexpr std::string_view kTacacsEntry = "TACPLUS_AUTH";

}  // namespace

bool tacacs_login(bool device_mode, const std::vector<std::string>* pam_env)
{
    if (!device_mode || pam_env == nullptr) {
        return false;
    }
    for (const std::string& entry : *pam_env) {
        const auto equals = entry.find('=');
        if (equals == std::string::npos || std::string_view(entry).substr(0, equals) != kTacacsEntry) {
            continue;
        }
        // Only the first entry of that name counts, whatever later ones say.
        return std::string_view(entry).substr(equals + 1) == "1";
    }
    return false;
}

Command shell_command(bool device_mode, bool tacacs, std::string_view account)
{
    if (!device_mode) {
        // "--" keeps an account name that starts with a dash from being read as an option of su.
        return Command{"su", {"-l", "--", std::string(account)}};
    }
    std::string text(kApplianceShell);
    if (tacacs) {
        text += " --tac_user=";
        text += shell_quote(account);
    }
    return Command{"/bin/sh", {"-c", std::move(text)}};
}

}  // namespace orxd
