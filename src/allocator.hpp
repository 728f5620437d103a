#pragma once
// The C library allocator's settings for a daemon of many mostly idle threads.

namespace orxd {

// glibc gives every thread a cache of freed small blocks that no other thread can use. A connection's
// thread fills its cache during the key exchange and then sits idle for hours, so the cache is memory
// held per session for nothing (about 9 KiB of the 50-odd a held session costs). glibc reads the setting
// that turns it off from the environment only as a process starts, so the first start sets it and
// restarts the program in place (same process, same arguments); the second start puts the environment
// back exactly as it was, so the login programs inherit the operator's environment, not ours.
// Call it first thing in main, before anything else runs. Without /proc, the daemon runs with the
// allocator's defaults.
void apply_allocator_settings(char** argv) noexcept;

}  // namespace orxd
