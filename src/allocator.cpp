#include "allocator.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace orxd {

namespace {

constexpr const char* kTunablesVariable = "GLIBC_TUNABLES";
constexpr const char* kTunables = "glibc.malloc.tcache_count=0";

}  // namespace

void tune_allocator(char** argv) noexcept
{
    if (const char* current = std::getenv(kTunablesVariable); current != nullptr) {
        // Ours, read by this start: sessions' programs get the system's defaults.
        if (std::strcmp(current, kTunables) == 0) ::unsetenv(kTunablesVariable);
        return;
    }
    if (::setenv(kTunablesVariable, kTunables, 1) != 0) return;
    ::execv("/proc/self/exe", argv);
    ::unsetenv(kTunablesVariable);
}

}  // namespace orxd
