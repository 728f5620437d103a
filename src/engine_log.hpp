#pragma once
// The SSH engine's own records (libssh), written to the operational log under the target "libssh".

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace orxd {

// The level at which a record of the engine is written, from libssh's priority and the record's text
// (without the "function: " prefix that libssh puts in front). Every connection ends with the peer
// closing it, and libssh reports that at its warning priority ("Socket exception callback: 1 (0)",
// "Socket error: disconnected", a reset, the client's own disconnect); those records are written at
// debug. Every other warning of the engine stays a warning.
log::Level engine_record_level(int priority, std::string_view message);

// libssh keeps its log settings per thread, so every connection thread installs them.
void install_engine_log();

// libssh 0.10.6 drops a "publickey" request whose signature does not verify (or is of a type the
// connection does not accept) without queueing it and without answering the client, who then waits
// until the grace time ends; only its debug records tell. While one of these lives, the thread's engine
// records are read for those requests (the engine is made to write its debug records if it does not
// already, and they are still written to the log only as its filter says).
class RefusedSignatures {
public:
    RefusedSignatures();
    ~RefusedSignatures();
    RefusedSignatures(const RefusedSignatures&) = delete;
    RefusedSignatures& operator=(const RefusedSignatures&) = delete;

    // The user names of the requests dropped since the last call, oldest first (as libssh saw them).
    std::vector<std::string> take();

    void note(std::string_view message);

private:
    int saved_level_;
    std::string user_;  // of the engine's latest "publickey" request
    std::vector<std::string> refused_;
    std::size_t dropped_ = 0;  // refusals beyond what is kept
};

}  // namespace orxd
