#include "allocator.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

namespace orxd {

namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
constexpr std::string_view kCacheSetting = "glibc.malloc.tcache_count=";
constexpr const char* kCacheOff = "glibc.malloc.tcache_count=0";
// Set only between the two starts: the operator's GLIBC_TUNABLES after a '=', or "-" when there was none.
constexpr const char* kSaved = "ORXD_SAVED_GLIBC_TUNABLES";

void restore_tunables(const char* saved) noexcept
{
    if (saved[0] == '=') {
        ::setenv(kTunables, saved + 1, 1);
    } else {
        ::unsetenv(kTunables);
    }
    ::unsetenv(kSaved);
}

// A sanitizer's runtime replaces the C library's allocator, which its settings then do not reach: a
// restart would only start the runtime twice.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCLibraryAllocator = false;
#else
constexpr bool kCLibraryAllocator = true;
#endif

}  // namespace

void apply_allocator_settings(char** argv) noexcept
{
    if (const char* saved = std::getenv(kSaved)) {
        restore_tunables(saved);
        return;
    }
    if constexpr (!kCLibraryAllocator) return;
    try {
        const char* prior = std::getenv(kTunables);
        // An operator who chose the cache's size keeps that choice, and gets no restart.
        if (prior != nullptr && std::string_view(prior).find(kCacheSetting) != std::string_view::npos) return;
        char self[PATH_MAX];
        const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (length <= 0) return;
        self[length] = '\0';
        const std::string saved = prior != nullptr ? std::string("=") + prior : std::string("-");
        const std::string tunables = prior != nullptr && *prior != '\0' ? std::string(prior) + ":" + kCacheOff : kCacheOff;
        if (::setenv(kSaved, saved.c_str(), 1) != 0 || ::setenv(kTunables, tunables.c_str(), 1) != 0) {
            restore_tunables(saved.c_str());
            return;
        }
        // The program's own path rather than /proc/self/exe, which would rename the process "exe".
        ::execv(self, argv);
        restore_tunables(saved.c_str());
    } catch (...) {
        // Out of memory this early: run with the defaults.
    }
}

}  // namespace orxd
