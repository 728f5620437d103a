#pragma once
// The SSH engine settings, the listening socket and the accept loop. Each accepted connection is
// owned by a thread of its own; the only things shared between connections are read-only.

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "cli.hpp"
#include "error.hpp"
#include "fd.hpp"
#include "host_key.hpp"
#include "pam_broker.hpp"
#include "reaper.hpp"

namespace orxd {

using BindPtr = CPtr<ssh_bind_struct, ssh_bind_free>;
using SessionPtr = CPtr<ssh_session_struct, ssh_free>;

inline constexpr const char* kAuthBanner = "\n--- SSH server with Tamber Reverse SSH console access implementation ---\r\n\n";
inline constexpr const char* kIdentificationToken = "orxd_0.1.6";
inline constexpr int kListenBacklog = 1024;

// The fixed engine settings around the one host key (the bind takes the key over).
Result<BindPtr> make_engine(KeyPtr host_key);
// Per-connection settings that libssh keeps on the session rather than on the bind.
Result<void> configure_session(ssh_session session);

// 0.0.0.0:port, SO_REUSEADDR, close-on-exec, listening with the full backlog.
Result<Fd> listen_on(std::uint16_t port);

// Everything a connection thread may read; immutable once the accept loop runs.
struct ServerContext {
    const ServerOptions& options;
    ssh_bind bind;
    Reaper& reaper;
    const PamBroker& pam;
};

// Live connections, so that the end of the accept loop can end each of them and wait.
class ConnectionRegistry {
public:
    // Returns false when the server is already stopping.
    bool add(std::uint64_t id, int wake_fd);
    void remove(std::uint64_t id);
    // Wakes every connection with the stop flag set and waits until all have ended.
    void stop_all();
    bool stopping() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::map<std::uint64_t, int> wake_fds_;
    bool stopping_ = false;
};

// Runs the accept loop until accepting fails for good; then ends every connection. Returns the exit status.
int serve(const ServerContext& context, Fd listener);

}  // namespace orxd
