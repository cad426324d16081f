// GET and POST /settings: the interface language, phrase glossing and the online research switch,
// persisted in settings.json. Switching research on creates the research components (a refusal,
// such as a missing de-identifier, answers "blocked" and stores research off); switching it off
// stops the research runs in flight.
#pragma once

namespace calvadi::server {

struct App;

void install_settings_routes(App& app);

}  // namespace calvadi::server
