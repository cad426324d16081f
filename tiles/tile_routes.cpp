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

// A tile the archive does not hold is an empty tile to the map renderer, not an error.
void send_tile(const std::filesystem::path& basemap_path, const httplib::Request& request,
               httplib::Response& response) {
    response.status = 204;
    const auto z = whole_number(request.matches[1].str());
    const auto x = whole_number(request.matches[2].str());
    const auto y = whole_number(request.matches[3].str());
    // Numbers too large for 64 bits are outside every zoom's grid as well.
    if (!z || !x || !y || *z < 0 || *z > MAX_SERVED_ZOOM) return;
    const auto map = basemap(basemap_path);
    auto bytes = map->tile(static_cast<int>(*z), *x, *y);
    if (!bytes) return;
    response.status = 200;
    response.set_content(*bytes, "application/vnd.mapbox-vector-tile");
    // Tiles are sent as stored; only an archive that declares them uncompressed gets no
    // encoding header, or the browser would fail to inflate them.
    if (map->tile_compression() != Compression::none) {
        response.set_header("Content-Encoding", "gzip");
    }
    response.set_header("Cache-Control", TILE_CACHE_CONTROL);
}

}  // namespace

void install_tile_routes(server::HttpServer& http, const std::filesystem::path& basemap_path) {
    http.get("/tiles/meta", [basemap_path](const httplib::Request&, httplib::Response& response) {
        send_json(response, basemap(basemap_path)->info());
    });
    http.get(R"(/tiles/(-?\d+)/(-?\d+)/(-?\d+)\.mvt)",
             [basemap_path](const httplib::Request& request, httplib::Response& response) {
                 send_tile(basemap_path, request, response);
             });
    http.post("/tiles/reload",
              [basemap_path](const httplib::Request&, httplib::Response& response) {
                  send_json(response, basemap(basemap_path, /*reload=*/true)->info());
              });
}

}  // namespace calvadi::tiles
