#pragma once
// Who is connected, who logged in, and the record the connection owes when it ends: the state that the
// connection's authentication and sessions read, and nothing of either.

#include <optional>
#include <string>
#include <vector>

#include "cli.hpp"
#include "login_record.hpp"

namespace orxd {

// Created when the connection is accepted ("Connected from ..."), destroyed exactly once when it ends
// (the disconnect record).
struct ConnectionState {
    ConnectionState(const ServerOptions& options, std::string peer_address, std::string peer_host);
    ~ConnectionState();
    ConnectionState(const ConnectionState&) = delete;
    ConnectionState& operator=(const ConnectionState&) = delete;

    std::string disconnect_record;
    std::string config_path;
    std::string account;
    std::string console_port;
    std::string peer;
    std::string remote_host;  // the peer's address without the port, for PAM (PAM_RHOST)
    std::optional<std::vector<std::string>> pam_env;  // "NAME=VALUE" entries in PAM's order
    bool device_mode = false;
    const LoginRecordFiles* login_records = nullptr;  // where sessions write who is logged in
};

}  // namespace orxd
