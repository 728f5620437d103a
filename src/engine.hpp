#pragma once
// The SSH engine as orxd sets it up: the identification, the algorithm lists and the one host key on the
// bind, and the settings that libssh keeps on each accepted session instead.

#include <libssh/libssh.h>
#include <libssh/server.h>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "host_key.hpp"

namespace orxd {

using BindPtr = CPtr<ssh_bind_struct, ssh_bind_free>;
using SessionPtr = CPtr<ssh_session_struct, ssh_free>;

inline constexpr const char* kIdentificationToken = "orxd_0.1.6";

// The fixed engine settings around the one host key (the bind takes the key over).
Result<BindPtr> make_engine(KeyPtr host_key);
// Per-connection settings that libssh keeps on the session rather than on the bind.
Result<void> configure_session(ssh_session session);

}  // namespace orxd
