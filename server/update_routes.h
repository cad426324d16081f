// POST /updates/check: asks the release manifest, on the person's request only, whether a newer
// desktop build exists for this computer. Every outcome is a 200 answer with an "error" code on
// failure; nothing is downloaded, stored or run.
#pragma once

namespace calvadi::server {

struct App;

void install_update_routes(App& app);

}  // namespace calvadi::server
