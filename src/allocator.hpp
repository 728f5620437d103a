#pragma once
// How the daemon's memory allocator is set up before anything else runs.

namespace orxd {

// glibc keeps a cache of freed blocks per thread. It suits a few busy threads; this daemon has a thread per
// connection, nearly all of them idle, and each would keep for its whole life the blocks its key
// exchange and login freed (about 10 KiB a connection, measured at 200 sessions). glibc reads its tunables
// only when a program starts, so the daemon starts itself once more with those caches turned off, unless
// tunables were chosen for it. The setting is not handed on to the programs the daemon starts. Returns
// only when the daemon goes on as it is (already restarted, tunables chosen elsewhere, or exec failed).
void tune_allocator(char** argv) noexcept;

}  // namespace orxd
