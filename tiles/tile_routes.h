// The map routes: the basemap's description, single vector tiles, and a reopen after the archive
// was replaced. They sit behind the server's request guard like every other route.
//
//   install_tile_routes(app.http, app.config.paths.basemap);
#pragma once

#include <httplib.h>

#include <filesystem>

namespace calvadi::tiles {

void install_tile_routes(httplib::Server& http, const std::filesystem::path& basemap_path);

}  // namespace calvadi::tiles
