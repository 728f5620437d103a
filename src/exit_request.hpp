#pragma once
// What a session tells its client once its program has ended (RFC 4254, 6.10): an "exit-status" request
// with the program's exit code, or an "exit-signal" request with the name of the signal that killed it.

#include <string>

#include "common/spawn.hpp"

namespace orxd {

struct ExitRequest {
    enum class Kind { status, signal };

    Kind kind = Kind::status;
    int code = 0;              // "exit-status"
    std::string signal;        // "exit-signal": the RFC's name ("TERM"), or the signal's own with "@orxd"
    bool core_dumped = false;  // "exit-signal"

    bool operator==(const ExitRequest&) const = default;
};

ExitRequest exit_request(const ExitStatus& status);

}  // namespace orxd
