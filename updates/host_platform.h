// The operating system and processor this program runs on, named as release manifests name
// their builds: "windows", "darwin" or "linux", and "arm64", "x86_64" or the machine's own name.
//
//   HostPlatform host = host_platform();   // {"linux", "x86_64"}
#pragma once

#include <string>
#include <string_view>

namespace calvadi::updates {

struct HostPlatform {
    std::string platform;
    std::string arch;
};

HostPlatform host_platform();

// A machine name lower-cased, with the aliases of the two common processors folded together
// ("aarch64" → "arm64", "AMD64" → "x86_64"); any other name passes through lower-cased.
std::string normalise_arch(std::string_view machine);

}  // namespace calvadi::updates
