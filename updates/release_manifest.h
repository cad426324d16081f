// Reading a release manifest: its newest version and the desktop build for this computer.
//
// The manifest comes from a server this program does not control, and what it names reaches the
// person's screen as an address to copy. So a manifest is taken only when it holds what a build
// needs: a version text of at most 64 characters, a SHA-256 digest of 64 hexadecimal digits, a
// size that is a whole number, and a download address on https (or http when allowed) with a
// host. Anything else is a "malformed_manifest", never a link to "javascript:" or "file:".
//
//   Json answer = {{"ok", false}, {"current", "0.6.5"}, ...};
//   apply_release_manifest(manifest, host, false, answer);   // fills "latest", "url", "error"...
#pragma once

#include <string_view>

#include "base/json_writer.h"
#include "updates/host_platform.h"

namespace calvadi::updates {

// The longest "latest" text taken from a manifest, in characters.
inline constexpr std::size_t MAX_VERSION_CHARS = 64;

// Fills `answer` from a parsed manifest: "latest" and "ok" once the version is read, then the
// build's "url", "sha256", "bytes", "file" and "update_available" (against "current"), or an
// "error" ("malformed_manifest", "no_desktop_build_for_{platform}_{arch}") with "ok" false.
void apply_release_manifest(const json::Json& manifest, const HostPlatform& host, bool allow_http,
                            json::Json& answer);

// A download address a person may be shown: https (http when allowed) with a host, printable
// ASCII only, no user name or password before the host.
bool is_download_address(std::string_view url, bool allow_http);

}  // namespace calvadi::updates
