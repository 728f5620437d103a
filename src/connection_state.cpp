#include "connection_state.hpp"

#include "audit_record.hpp"
#include "common/log.hpp"
#include "syslog.hpp"

namespace orxd {

ConnectionState::ConnectionState(const ServerOptions& options, std::string peer_address, std::string peer_host)
    : disconnect_record(audit_record::disconnected(peer_address)), config_path(options.config_path),
      peer(std::move(peer_address)), remote_host(std::move(peer_host)), device_mode(options.device_mode)
{
    log::info(log::kMain, "Connected from {}", peer);
}

ConnectionState::~ConnectionState()
{
    audit(disconnect_record);
}

}  // namespace orxd
