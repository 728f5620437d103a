// The log filter directives (the ORXD_LOG variable): "directive,directive,.../regex". The input is the
// filter, then a NUL and a target, then a NUL and a message. "off" never passes, levels pass in order and
// never beyond the filter's most verbose level, and the directives keep their shapes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/log.hpp"

namespace {

std::string_view next_part(std::string_view& rest)
{
    const auto nul = rest.find('\0');
    const std::string_view part = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    return part;
}

constexpr orxd::log::Level kLevels[] = {orxd::log::Level::error, orxd::log::Level::warn, orxd::log::Level::info,
                                        orxd::log::Level::debug, orxd::log::Level::trace};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string_view spec = next_part(rest);
    const std::string_view target = next_part(rest);
    const std::string_view message = rest;

    const auto filter = orxd::log::Filter::parse(spec, [](std::string_view problem) {
        if (problem.empty()) std::abort();
    });

    // "off" is never written; a level that passes lets every more severe level pass too, and none
    // passes beyond the filter's most verbose level.
    if (filter.enabled(orxd::log::Level::off, target)) std::abort();
    bool more_verbose_passed = false;
    for (auto it = std::rbegin(kLevels); it != std::rend(kLevels); ++it) {
        const bool passes = filter.enabled(*it, target);
        if (more_verbose_passed && !passes) std::abort();
        if (passes && *it > filter.max_level()) std::abort();
        more_verbose_passed = more_verbose_passed || passes;
    }
    // Directives come from the list before the first "/", split at commas and at the first "=", trimmed.
    for (const auto& directive : filter.directives()) {
        const std::string_view name = directive.target;
        if (name.find_first_of(",/=") != std::string_view::npos) std::abort();
        if (!name.empty() && (name.front() == ' ' || name.front() == '\t' || name.back() == ' ' || name.back() == '\t')) {
            std::abort();
        }
    }
    (void)filter.message_passes(message);
    return 0;
}
