#pragma once
// The SSH engine's own records (libssh), written to the operational log under the target "libssh".

#include <string_view>

#include "log.hpp"

namespace orxd {

// The level at which a record of the engine is written, from libssh's priority and the record's text
// (without the "function: " prefix that libssh puts in front). Every connection ends with the peer
// closing it, and libssh reports that at its warning priority ("Socket exception callback: 1 (0)",
// "Socket error: disconnected", a reset, the client's own disconnect); those records are written at
// debug. Every other warning of the engine stays a warning.
log::Level engine_record_level(int priority, std::string_view message);

// libssh keeps its log settings per thread, so every connection thread installs them.
void install_engine_log();

}  // namespace orxd
