// The update check: on the person's request, and only then, one GET of the release manifest,
// and an answer saying whether a newer desktop build exists for this computer, with its address,
// size and SHA-256 digest. It downloads nothing else, writes nothing and runs nothing.
//
// The manifest is fetched over https with verified certificates (plain http only when the
// allow-http setting is on, redirects included), within 12 seconds for the whole request, and
// its body may not exceed 1 MiB on the wire or after gzip decoding. Nothing of this runs, and no
// HTTP handle exists for it, until the first check.
//
//   Json answer = check_for_update(config.updates);
//   answer["update_available"], answer["url"], answer["error"] ...
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/json_writer.h"
#include "config/config.h"
#include "updates/host_platform.h"

namespace calvadi::updates {

inline constexpr std::chrono::seconds MANIFEST_TIMEOUT{12};
inline constexpr std::size_t MAX_MANIFEST_BYTES = std::size_t{1} << 20;
inline constexpr const char* USER_AGENT = "calvadi-app-update";

struct CheckOptions {
    // The computer the build is for; this one when unset.
    std::optional<HostPlatform> host{};
    // A certificate authority to trust besides the system's, for a local test server. Set from
    // code only: no setting reaches it.
    std::string ca_file{};
};

// The answer object: "ok", "current", "latest", "update_available", "platform", "arch", and
// "error" on failure or the build's "url", "sha256", "bytes" and "file". Network and manifest
// failures are error codes in the answer ("no_releases_url", "refusing_non_https",
// "http_{status}", "unreachable: ...", "malformed_manifest", "no_desktop_build_for_..."); it
// throws only for what no input should cause.
json::Json check_for_update(const config::UpdateSettings& settings,
                            const CheckOptions& options = {});

}  // namespace calvadi::updates
