#include "server/update_routes.h"

#include <exception>
#include <string>

#include "base/log.h"
#include "server/app.h"
#include "server/json_response.h"
#include "updates/update_check.h"

namespace calvadi::server {
namespace {

// The check takes no body; the page's empty JSON object is let through and ignored.
constexpr std::size_t UPDATE_BODY_MAX_BYTES = 1024;

json::Json check(const App& app) {
    try {
        return updates::check_for_update(app.config.updates);
    } catch (const std::exception& failure) {
        log_warning(std::string("app update check failed: ") + failure.what());
        return {{"ok", false},
                {"error", failure.what()},
                {"current", app.config.updates.app_version},
                {"update_available", false}};
    }
}

}  // namespace

void install_update_routes(App& app) {
    app.http.post(
        "/updates/check",
        [&app](const httplib::Request&, httplib::Response& response) {
            send_json(response, check(app));
        },
        UPDATE_BODY_MAX_BYTES);
}

}  // namespace calvadi::server
