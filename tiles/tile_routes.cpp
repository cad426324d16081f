#include "tiles/tile_routes.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json_writer.h"
#include "server/json_response.h"
#include "tiles/basemap.h"

namespace calvadi::tiles {
namespace {

using server::send_json;

// Zooms a map page asks for; deeper requests are answered empty without touching the archive.
constexpr int MAX_SERVED_ZOOM = 22;
// A week: tiles of an installed archive change only when a new download replaces it.
constexpr const char* TILE_CACHE_CONTROL = "public, max-age=604800";

std::optional<std::int64_t> whole_number(const std::string& text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Sends the tile of `map` at z/x/y when it holds one.
bool send_tile_of(const Basemap& map, int z, std::int64_t x, std::int64_t y,
                  httplib::Response& response) {
    auto bytes = map.tile(z, x, y);
    if (!bytes) return false;
    response.status = 200;
    response.set_content(*bytes, "application/vnd.mapbox-vector-tile");
    // Tiles are sent as stored; only an archive that declares them uncompressed gets no
    // encoding header, or the browser would fail to inflate them.
    if (map.tile_compression() != Compression::none) {
        response.set_header("Content-Encoding", "gzip");
    }
    response.set_header("Cache-Control", TILE_CACHE_CONTROL);
    return true;
}

// The installed street archive's tile wins; where it has none (outside its area, or none is
// installed) the default basemap's tile is sent. A tile neither holds is an empty tile to the
// map renderer, not an error.
void send_tile(const MapPaths& paths, const httplib::Request& request,
               httplib::Response& response) {
    response.status = 204;
    const auto z = whole_number(request.matches[1].str());
    const auto x = whole_number(request.matches[2].str());
    const auto y = whole_number(request.matches[3].str());
    // Numbers too large for 64 bits are outside every zoom's grid as well.
    if (!z || !x || !y || *z < 0 || *z > MAX_SERVED_ZOOM) return;
    const int zoom = static_cast<int>(*z);
    if (send_tile_of(*basemap(paths.street), zoom, *x, *y, response)) return;
    send_tile_of(*default_basemap(paths.fallback), zoom, *x, *y, response);
}

// What the page needs to draw the default basemap under the street archive; null when it is
// missing or unreadable.
Basemap::Json default_info(const Basemap& map) {
    Basemap::Json info = map.info();
    if (!info["available"].get<bool>()) return nullptr;
    Basemap::Json summary = Basemap::Json::object();
    for (const char* key : {"name", "attribution", "bounds", "minzoom", "maxzoom"}) {
        summary[key] = info[key];
    }
    summary["layers"] = map.layer_names();
    return summary;
}

// The street archive's description with the default basemap's beside it.
Basemap::Json maps_info(const MapPaths& paths, bool reload) {
    Basemap::Json info = basemap(paths.street, reload)->info();
    info["default"] = default_info(*default_basemap(paths.fallback));
    return info;
}

}  // namespace

void install_tile_routes(server::HttpServer& http, const MapPaths& paths) {
    http.get("/tiles/meta", [paths](const httplib::Request&, httplib::Response& response) {
        send_json(response, maps_info(paths, /*reload=*/false));
    });
    http.get(R"(/tiles/(-?\d+)/(-?\d+)/(-?\d+)\.mvt)",
             [paths](const httplib::Request& request, httplib::Response& response) {
                 send_tile(paths, request, response);
             });
    http.post("/tiles/reload", [paths](const httplib::Request&, httplib::Response& response) {
        send_json(response, maps_info(paths, /*reload=*/true));
    });
}

}  // namespace calvadi::tiles
