#pragma once
// A console port's settings as the appliance's Lua configuration file gives them: the line, the escapes,
// the port service's history and read-only lists, and who may attach. A header of its own that includes
// nothing of the project's, so that the loader, the port table reader and the console checks share the
// record without including each other.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orxd {

enum class AdmState : std::uint8_t { up = 0, down = 1 };
enum class Parity : std::uint8_t { none = 0, even = 1, odd = 2 };
enum class FlowControl : std::uint8_t { hardware = 0, none = 1 };

struct AsyncPort {
    AdmState adm_state = AdmState::up;
    std::uint32_t baudrate = 9600;
    Parity parity = Parity::none;
    FlowControl flow_control = FlowControl::hardware;
    std::uint8_t stopbits = 1;
    std::uint8_t databits = 8;
    std::string escape_break;
    std::string escape_char;
    std::string escape_terminate;
    std::string encapsulation;
    // What the port service keeps of the console's output for users who attach later, in bytes.
    std::uint32_t history_size = kDefaultHistorySize;
    // How many of the port's attach slots one account may hold at once; unset, the service's own default.
    std::optional<std::uint32_t> account_slots;
    // Accounts, and members of groups, who are only ever read-only on this port through the service.
    std::vector<std::string> readonly_users;
    std::vector<std::string> readonly_groups;
    // Who may attach: when either list is given, only the accounts it names and the members of the groups
    // it names; when neither is, everyone.
    std::optional<std::vector<std::string>> users;
    std::optional<std::vector<std::string>> groups;

    static constexpr std::uint32_t kDefaultHistorySize = 64 * 1024;
    static constexpr std::uint32_t kMaxHistorySize = 16 * 1024 * 1024;
    static constexpr std::uint32_t kMaxAccountSlots = 256;  // the service's users per port

    bool operator==(const AsyncPort&) const = default;
};

}  // namespace orxd
