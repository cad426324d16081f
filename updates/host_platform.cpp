/*
 * Names the build's operating system from compile-time macros and the processor from uname, with
 * processor aliases folded so both names match those used in release manifests.
 */
#include "updates/host_platform.h"

#include <sys/utsname.h>

#include "base/text.h"

namespace calvadi::updates {

std::string normalise_arch(std::string_view machine) {
    const std::string name = to_lower(trim(machine));
    if (name == "arm64" || name == "aarch64") return "arm64";
    if (name == "x86_64" || name == "amd64" || name == "x64") return "x86_64";
    return name;
}

HostPlatform host_platform() {
#if defined(_WIN32)
    constexpr const char* PLATFORM = "windows";
#elif defined(__APPLE__)
    constexpr const char* PLATFORM = "darwin";
#else
    constexpr const char* PLATFORM = "linux";
#endif
    utsname names{};
    // If uname fails, the machine name is empty, so the arch that comes back is empty too.
    const std::string machine = uname(&names) == 0 ? names.machine : "";
    return {PLATFORM, normalise_arch(machine)};
}

}  // namespace calvadi::updates
