// The SSH user name split into account and console port: any bytes a client sends as its user name. A
// match covers the whole name, with no colon in the account, digits only in the port, and UTF-8 only.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "login_target.hpp"
#include "common/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const orxd::LoginTarget target = orxd::split_login(name);
    if (target.account.empty()) {
        // No match: both parts empty.
        if (!target.console_port.empty()) std::abort();
        return 0;
    }
    // A match covers the whole name: "account", "account:" or "account:digits", with no colon in the
    // account and only decimal digits (any script's) in the port; names that are not UTF-8 never match.
    if (target.account.find(':') != std::string::npos) std::abort();
    if (target.console_port.find(':') != std::string::npos) std::abort();
    const bool whole = name == target.account || name == target.account + ":" + target.console_port;
    if (!whole) std::abort();
    if (!orxd::is_valid_utf8(name)) std::abort();
    for (char c : target.console_port) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80 && (byte < '0' || byte > '9')) std::abort();
    }
    return 0;
}
