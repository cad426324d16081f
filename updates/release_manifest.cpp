/*
 * Checks a parsed release manifest and copies into the caller's answer the newest version and the
 * desktop build for the given host. apply_release_manifest walks from "latest" to
 * releases[latest].artifacts and takes the first desktop entry whose platform and arch equal the
 * host's. It joins base_url and the entry's file into an address, then checks the digest, size and
 * address before writing any of them. Every failure goes through fail, which sets ok false and an
 * error code, while members already written stay. The answer must already hold a string "current",
 * which the version comparison reads.
 */
#include "updates/release_manifest.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "base/text.h"
#include "base/utf8.h"
#include "updates/version_order.h"

namespace calvadi::updates {
namespace {

using json::Json;

constexpr std::size_t SHA256_HEX_DIGITS = 64;

// Gives an empty string both when the key is absent and when its value is not a string, so a
// wrongly typed member reads as missing.
std::string text_member(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The artifacts listed for `version`, or null when the manifest has none there.
const Json* artifacts_of(const Json& manifest, const std::string& version) {
    const auto releases = manifest.find("releases");
    if (releases == manifest.end() || !releases->is_object()) return nullptr;
    const auto release = releases->find(version);
    if (release == releases->end() || !release->is_object()) return nullptr;
    const auto artifacts = release->find("artifacts");
    if (artifacts == release->end() || !artifacts->is_array()) return nullptr;
    return &*artifacts;
}

// The first matching entry wins, and entries that are not objects are skipped rather than failing
// the whole manifest.
const Json* desktop_build(const Json& artifacts, const HostPlatform& host) {
    for (const Json& entry : artifacts) {
        if (!entry.is_object()) continue;
        if (text_member(entry, "kind") == "desktop" &&
            text_member(entry, "platform") == host.platform &&
            text_member(entry, "arch") == host.arch) {
            return &entry;
        }
    }
    return nullptr;
}

// "base_url" without its trailing slashes, "/", and "file" without its leading ones; empty when
// either part is.
std::string download_address(const std::string& base_url, const std::string& file) {
    const auto base_end = base_url.find_last_not_of('/');
    const auto file_start = file.find_first_not_of('/');
    if (base_end == std::string::npos || file_start == std::string::npos) return {};
    return base_url.substr(0, base_end + 1) + "/" + file.substr(file_start);
}

bool is_sha256_hex(const std::string& text) {
    // Upper-case digits pass this check, but apply_release_manifest lower-cases the digest first,
    // so the answer always holds lower case.
    return text.size() == SHA256_HEX_DIGITS && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// The size in bytes: 0 when the entry gives none, nothing when it gives something other than a
// whole number of at least 0.
std::optional<std::uint64_t> artifact_bytes(const Json& entry) {
    const auto found = entry.find("bytes");
    if (found == entry.end()) return 0;
    // A number stored as unsigned, or as a signed integer of zero or more, is taken; a negative or
    // fractional value gives nothing.
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(found->get<std::int64_t>());
    }
    return std::nullopt;
}

void fail(Json& answer, std::string error) {
    answer["ok"] = false;
    answer["error"] = std::move(error);
}

}  // namespace

bool is_download_address(std::string_view url, bool allow_http) {
    // A control byte, a space, DEL or any byte of 0x80 and up rejects the address outright.
    const bool printable = std::all_of(url.begin(), url.end(), [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F;
    });
    if (!printable) return false;
    const std::string lowered = to_lower(url);
    std::size_t rest = 0;
    if (lowered.starts_with("https://")) {
        rest = 8;
    } else if (allow_http && lowered.starts_with("http://")) {
        rest = 7;
    } else {
        return false;
    }
    const std::string_view authority = url.substr(rest, url.find_first_of("/?#", rest) - rest);
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view host = authority;
    // A bracketed host such as "[::1]:443" needs a closing bracket with something between the
    // brackets, so "[]" and "[::1" are refused.
    if (host.starts_with('[')) {
        host = host.substr(0, host.find(']') + 1);
        return host.size() > 2 && host.back() == ']';
    }
    return !host.substr(0, host.find(':')).empty();
}

void apply_release_manifest(const Json& manifest, const HostPlatform& host, bool allow_http,
                            Json& answer) {
    const auto latest_member = manifest.find("latest");
    if (latest_member == manifest.end() || !latest_member->is_string()) {
        return fail(answer, "malformed_manifest");
    }
    // The version is trimmed before its length is checked, and the length counts UTF-8 characters,
    // not bytes.
    const std::string latest(trim(latest_member->get<std::string>()));
    if (latest.empty() || utf8_length(latest) > MAX_VERSION_CHARS) {
        return fail(answer, "malformed_manifest");
    }
    // Set true here and reversed by fail if the build turns out unusable; "latest" stays written
    // in either case.
    answer["latest"] = latest;
    answer["ok"] = true;

    const Json* artifacts = artifacts_of(manifest, latest);
    const Json* build = artifacts ? desktop_build(*artifacts, host) : nullptr;
    const std::string file = build ? text_member(*build, "file") : std::string();
    const std::string url = download_address(text_member(manifest, "base_url"), file);
    // An empty address covers every way the build can be missing: no release for latest, no
    // matching artifact, no file, or no base_url.
    if (url.empty()) {
        return fail(answer, "no_desktop_build_for_" + host.platform + "_" + host.arch);
    }
    const std::string sha256 = to_lower(text_member(*build, "sha256"));
    const std::optional<std::uint64_t> bytes = artifact_bytes(*build);
    // Only when all three checks pass are url, sha256, bytes and file written, so a refused
    // manifest leaves none of them in the answer.
    if (!is_sha256_hex(sha256) || !bytes || !is_download_address(url, allow_http)) {
        return fail(answer, "malformed_manifest");
    }
    answer["url"] = url;
    answer["sha256"] = sha256;
    answer["bytes"] = *bytes;
    answer["file"] = file;
    answer["update_available"] = compare_versions(latest, answer["current"].get<std::string>()) > 0;
}

}  // namespace calvadi::updates
