// The map routes: the basemaps' description, single vector tiles, and a reopen after the street
// archive was replaced. They sit behind the server's request guard like every other route.
//
//   install_tile_routes(app.http, {app.config.paths.basemap, app.config.paths.default_basemap});
#pragma once

#include <filesystem>

#include "server/http_server.h"

namespace calvadi::tiles {

struct MapPaths {
    std::filesystem::path street;    // the installed street archive, which takes precedence
    std::filesystem::path fallback;  // the default basemap built with the program
};

void install_tile_routes(server::HttpServer& http, const MapPaths& paths);

}  // namespace calvadi::tiles
