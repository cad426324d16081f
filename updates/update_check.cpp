/*
 * Fetches the release manifest named in the settings and turns it into the answer object returned
 * to the caller. check_for_update starts from an answer that reports no update. It then checks the
 * URL, makes one HTTP request, checks the status and parses the body strictly as JSON, returning
 * with an error code at the first failure. Only a JSON object reaches apply_release_manifest,
 * which fills in the build or its own error. Every return keeps ok false unless
 * apply_release_manifest sets it true.
 */
#include "updates/update_check.h"

#include <stdexcept>

#include "base/http_client.h"
#include "base/json_strict.h"
#include "base/log.h"
#include "base/text.h"
#include "updates/release_manifest.h"

namespace calvadi::updates {
namespace {

using json::Json;

// Every early return carries these members, so current, latest, platform and arch can be read
// whatever the error; latest starts out equal to current.
Json first_answer(const std::string& version, const HostPlatform& host) {
    return {{"ok", false},
            {"current", version},
            {"latest", version},
            {"update_available", false},
            {"platform", host.platform},
            {"arch", host.arch}};
}

bool has_scheme(const std::string& url, std::string_view scheme) {
    return to_lower(url.substr(0, scheme.size())) == scheme;
}

http::Request manifest_request(const std::string& url, bool allow_http,
                               const std::string& ca_file) {
    http::Request request{.url = url, .user_agent = USER_AGENT};
    // An https manifest is only ever redirected to https; the client holds to that itself.
    request.protocols = allow_http ? "http,https" : "https";
    request.timeout = MANIFEST_TIMEOUT;
    request.accept_gzip = true;
    // Body and wire bytes are both capped at the same limit, and the two can differ because gzip
    // is accepted.
    request.max_body_bytes = MAX_MANIFEST_BYTES;
    request.max_wire_bytes = MAX_MANIFEST_BYTES;
    request.ca_file = ca_file;
    return request;
}

}  // namespace

Json check_for_update(const config::UpdateSettings& settings, const CheckOptions& options) {
    // A host given in the options is used instead of the running machine's platform.
    const HostPlatform host = options.host ? *options.host : host_platform();
    Json answer = first_answer(settings.app_version, host);

    const std::string url(trim(settings.releases_url));
    if (url.empty()) {
        answer["error"] = "no_releases_url";
        return answer;
    }
    // An http URL passes only when allow_http is set, and any other scheme is always refused.
    const bool https = has_scheme(url, "https://");
    if (!https && !(settings.allow_http && has_scheme(url, "http://"))) {
        answer["error"] = "refusing_non_https";
        return answer;
    }

    const http::Response response =
        http::perform(manifest_request(url, settings.allow_http, options.ca_file));
    // A request that got no response is logged and reported with the client's error text, while a
    // received non-2xx status becomes, for example, "http_404".
    if (!response.ok()) {
        log_info("app update check failed: " + response.error);
        answer["error"] = "unreachable: " + response.error;
        return answer;
    }
    if (response.status < 200 || response.status > 299) {
        answer["error"] = "http_" + std::to_string(response.status);
        return answer;
    }

    Json manifest;
    try {
        manifest = json::parse_strict(response.body);
    } catch (const std::invalid_argument& failure) {
        log_info(std::string("app update check: the manifest is not JSON: ") + failure.what());
        answer["error"] = "malformed_manifest";
        return answer;
    }
    // Valid JSON that is not an object, such as an array, is refused here because
    // apply_release_manifest looks up its members by key.
    if (!manifest.is_object()) {
        answer["error"] = "malformed_manifest";
        return answer;
    }
    apply_release_manifest(manifest, host, settings.allow_http, answer);
    return answer;
}

}  // namespace calvadi::updates
