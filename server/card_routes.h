// GET /emergency/card?location=…: the printable emergency card for a place.
#pragma once

namespace calvadi::server {

struct App;

void install_card_routes(App& app);

}  // namespace calvadi::server
