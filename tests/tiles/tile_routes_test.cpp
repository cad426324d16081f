/*
 * Runs the tile HTTP routes end to end. Each test starts the real application on a local port
 * inside a fresh temporary folder and queries /tiles/meta, /tiles/reload and /tiles/z/x/y.mvt
 * through a client that sends the token header. The TileServer fixture bundles the folder, the app
 * and the client. Tests place archives at its basemap path with the shared support helpers, then
 * compare the meta JSON and each tile's status, body and headers. Together they pin down that
 * missing, unreadable or out-of-grid tiles answer 204 with an empty body, that a failed open is
 * kept until a reload, and that a street archive is layered over an optional default archive.
 */
#include "tiles/tile_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "support/running_app.h"
#include "tiles/basemap.h"
#include "tiles/hilbert.h"
#include "tiles_test_support.h"

namespace calvadi::tiles {
namespace {

namespace fs = std::filesystem;
using calvadi::testing::RunningApp;
using calvadi::testing::TempDir;
using nlohmann::json;

// TileServer starts the app with this same token. A request without the header answers 401 unless
// it carries ?t=tok in the query, as RoutesPassTheRequestGuard shows.
const httplib::Headers TOKEN{{"X-Calvadi-Token", "tok"}};

// The served application with its basemap paths inside a fresh folder.
struct TileServer {
    // The env entries go into the test configuration, for example CALVADI_DEFAULT_BASEMAP to set a
    // default archive. Members are initialised in declaration order: dir, then running, then
    // client. So the folder exists before the app is configured, and the app's port is known
    // before the client is built.
    explicit TileServer(std::map<std::string, std::string> env = {})
        : running(calvadi::testing::test_config(dir.path(), std::move(env)), "tok"),
          client("127.0.0.1", running.port()) {
        // The gzip bodies stay compressed, so result->body can be compared byte for byte with
        // reader.tile(...) and the Content-Encoding header still reads gzip.
        client.set_decompress(false);  // tiles are compared as stored
    }
    // The destructor body runs before the members are destroyed, so release() happens while the
    // app and its folder still exist.
    ~TileServer() { release(); }
    const fs::path& basemap_path() { return running.app().config.paths.basemap; }
    // The keys the tests read are available, reason, default, tiles and path.
    json meta() { return json::parse(client.Get("/tiles/meta", TOKEN)->body); }
    json reload() {
        // The reload answer has the same shape as meta; tests check that meta() equals it
        // afterwards.
        return json::parse(client.Post("/tiles/reload", TOKEN, "", "text/plain")->body);
    }
    // Only the status is returned; tests that need the body or headers call the client directly.
    int tile_status(const std::string& zxy) {
        return client.Get("/tiles/" + zxy + ".mvt", TOKEN)->status;
    }

    TempDir dir;
    RunningApp running;
    httplib::Client client;
};

// With no archive, meta reports available false, the reason and a null default. Every tile, even
// zoom 22, answers 204 with an empty body rather than 404.
TEST(TileRoutes, WithoutAnArchiveEveryTileIsEmpty) {
    TileServer server;
    EXPECT_EQ(
        server.meta(),
        (json{{"available", false}, {"reason", "no basemap installed"}, {"default", nullptr}}));
    for (const char* zxy : {"0/0/0", "14/8719/5957", "22/1/1"}) {
        const auto result = server.client.Get(std::string("/tiles/") + zxy + ".mvt", TOKEN);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 204) << zxy;
        EXPECT_EQ(result->body, "");
    }
}

// Each of the three routes answers 401 without the token. The query form is accepted, and that
// tile answers 204 only because no archive is installed.
TEST(TileRoutes, RoutesPassTheRequestGuard) {
    TileServer server;
    EXPECT_EQ(server.client.Get("/tiles/meta")->status, 401);
    EXPECT_EQ(server.client.Get("/tiles/0/0/0.mvt")->status, 401);
    EXPECT_EQ(server.client.Post("/tiles/reload", "", "text/plain")->status, 401);
    EXPECT_EQ(server.client.Get("/tiles/0/0/0.mvt?t=tok")->status, 204);
}

// The archive is copied in after the first meta call has already failed to open it. Until reload
// is posted, tiles stay 204 and meta keeps the old reason.
TEST(TileRoutes, AnArchivePlacedAfterTheFirstRequestIsServedAfterReload) {
    TileServer server;
    EXPECT_EQ(server.meta()["available"], false);
    fs::create_directories(server.basemap_path().parent_path());
    fs::copy_file(testing::firenze_archive(), server.basemap_path());

    // The fixture is read directly so the tile path comes from the archive itself. The last
    // entry's tile id is turned into z/x/y through the Hilbert mapping and formatted as "z/x/y".
    const MappedFile file(testing::firenze_archive());
    const PmtilesReader reader(memory_range_reader(file.bytes()), file.bytes().size());
    const Entry entry = reader.tile_entries().back();
    const TileCoord tile = tile_id_to_zxy(entry.tile_id);
    const std::string zxy =
        std::to_string(tile.z) + "/" + std::to_string(tile.x) + "/" + std::to_string(tile.y);

    EXPECT_EQ(server.tile_status(zxy), 204) << "the failed open is remembered";
    EXPECT_EQ(server.meta()["reason"], "no basemap installed");

    const json info = server.reload();
    EXPECT_EQ(info["available"], true);
    // 108 is the number of tiles in the fixture archive.
    EXPECT_EQ(info["tiles"], 108);
    EXPECT_EQ(info["path"], server.basemap_path().string());
    EXPECT_EQ(server.meta(), info);

    const auto result = server.client.Get("/tiles/" + zxy + ".mvt", TOKEN);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    // The body is the stored tile bytes unchanged, because the client does not inflate them.
    EXPECT_EQ(result->body, *reader.tile(entry.tile_id));
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/vnd.mapbox-vector-tile");
    EXPECT_EQ(result->get_header_value("Content-Encoding"), "gzip");
    // 604800 seconds is seven days.
    EXPECT_EQ(result->get_header_value("Cache-Control"), "public, max-age=604800");

    // Released (as before a download replaces the file), the next request reopens it.
    EXPECT_TRUE(release(server.basemap_path()));
    // No reload comes in between: the tile request itself reopens the released file.
    EXPECT_EQ(server.tile_status(zxy), 200);
}

// Only zooms 0 to 22 are served, with x and y in 0..2^z-1. At zoom 3 the grid is 8 wide, so 3/8/0
// and 3/0/8 fall outside it. 1/0/0 is inside the grid but absent from the archive. The 20-digit
// numbers overflow, and all of these still answer 204 rather than an error.
TEST(TileRoutes, TilesOutsideTheServedGridAreEmpty) {
    TileServer server;
    fs::create_directories(server.basemap_path().parent_path());
    // The archive does hold a zoom 23 tile: the route refuses the zoom before looking.
    testing::write_archive(server.basemap_path(),
                           {{{23, 5, 7}, "deep"}, {{22, 0, 0}, "z22"}, {{3, 7, 7}, "edge"}});
    // 22 is the highest zoom served, and 3/7/7 is the far corner of the zoom 3 grid.
    EXPECT_EQ(server.tile_status("22/0/0"), 200);
    EXPECT_EQ(server.tile_status("3/7/7"), 200);
    for (const char* zxy : {"23/5/7", "-1/0/0", "3/-1/0", "3/0/-1", "3/8/0", "3/0/8", "1/0/0",
                            "99999999999999999999/0/0", "3/99999999999999999999/0"}) {
        EXPECT_EQ(server.tile_status(zxy), 204) << zxy;
    }
    // A non-numeric zoom does not match the tile route at all, so the answer is 404 rather than
    // the empty-tile 204.
    EXPECT_EQ(server.client.Get("/tiles/a/0/0.mvt", TOKEN)->status, 404);
}

// A header announcing version 2, padded with zeros. The reader's error appears in meta after
// "unreadable basemap: ", and tiles stay empty.
TEST(TileRoutes, AnUnreadableArchiveIsReported) {
    TileServer server;
    fs::create_directories(server.basemap_path().parent_path());
    std::ofstream(server.basemap_path()) << "PMTiles\x02" << std::string(200, '\0');
    const json info = server.meta();
    EXPECT_EQ(info["available"], false);
    EXPECT_EQ(info["reason"],
              "unreadable basemap: PMTiles version 2 is not supported (only version 3)");
    EXPECT_EQ(server.tile_status("0/0/0"), 204);
}

// A street archive over a small area and a default archive that covers it too: each tile comes
// from the street archive where it has one and from the default everywhere else.
TEST(TileRoutes, TheStreetArchiveWinsAndTheDefaultLiesUnderneath) {
    // The default archive lives outside the app's folder and is handed over only through the
    // environment.
    TempDir maps;
    const fs::path fallback = maps.path() / "us_default.pmtiles";
    testing::write_archive(fallback,
                           {{{0, 0, 0}, "default world"},
                            {{10, 245, 365}, "default duluth"},
                            {{10, 246, 365}, "default superior"}},
                           {{"name", "US states, counties and towns"},
                            {"attribution", "U.S. Census Bureau, Natural Earth"},
                            {"vector_layers", json::array({{{"id", "countries"}},
                                                           {{"id", "states"}},
                                                           {{"id", "counties"}},
                                                           {{"id", "places"}}})}});
    TileServer server({{"CALVADI_DEFAULT_BASEMAP", fallback.string()}});
    // Status, body and Content-Encoding are joined with spaces so one string checks all three. An
    // empty 204 yields "204" followed by two spaces.
    const auto body = [&](const std::string& zxy) {
        const auto result = server.client.Get("/tiles/" + zxy + ".mvt", TOKEN);
        return std::to_string(result->status) + " " + result->body + " " +
               result->get_header_value("Content-Encoding");
    };

    // No street archive installed: the default answers alone.
    const json before = server.meta();
    EXPECT_EQ(before["available"], false);
    EXPECT_EQ(before["reason"], "no basemap installed");
    EXPECT_EQ(before["default"]["name"], "US states, counties and towns");
    EXPECT_EQ(before["default"]["attribution"], "U.S. Census Bureau, Natural Earth");
    // write_archive derives the zoom range from the tiles written, here zoom 0 and zoom 10.
    EXPECT_EQ(before["default"]["minzoom"], 0);
    EXPECT_EQ(before["default"]["maxzoom"], 10);
    EXPECT_EQ(before["default"]["layers"], json({"countries", "states", "counties", "places"}));
    EXPECT_TRUE(before["default"]["bounds"].is_object());
    EXPECT_EQ(body("10/245/365"), "200 default duluth gzip");

    fs::create_directories(server.basemap_path().parent_path());
    // The street archive holds just two tiles, one of which the default also has.
    testing::write_archive(server.basemap_path(),
                           {{{10, 245, 365}, "street duluth"}, {{14, 3930, 5850}, "street z14"}});
    const json after = server.reload();
    EXPECT_EQ(after["available"], true);
    // Reloading the street archive leaves the default's description untouched.
    EXPECT_EQ(after["default"], before["default"]);
    EXPECT_EQ(server.meta(), after);

    const std::vector<std::pair<std::string, std::string>> cases{
        {"10/245/365", "200 street duluth gzip"},     // both hold it: the street archive wins
        {"14/3930/5850", "200 street z14 gzip"},      // only the street archive
        {"10/246/365", "200 default superior gzip"},  // outside the street area
        {"0/0/0", "200 default world gzip"},
        {"10/1/1", "204  "},  // neither
        {"23/0/0", "204  "},
    };
    for (const auto& [zxy, expected] : cases) EXPECT_EQ(body(zxy), expected) << zxy;

    // Releasing the street archive (as before a download replaces it) leaves the default open.
    EXPECT_TRUE(release(server.basemap_path()));
    // After the street file is removed and reloaded, tiles fall through to the still-open default.
    fs::remove(server.basemap_path());
    server.reload();
    EXPECT_EQ(body("10/245/365"), "200 default duluth gzip");
}

// A default that cannot be read shows as a null default in meta, and tiles answer 204.
TEST(TileRoutes, AnUnreadableDefaultIsNull) {
    TempDir maps;
    const fs::path fallback = maps.path() / "us_default.pmtiles";
    std::ofstream(fallback) << "not an archive";
    TileServer server({{"CALVADI_DEFAULT_BASEMAP", fallback.string()}});
    EXPECT_EQ(server.meta()["default"], nullptr);
    EXPECT_EQ(server.tile_status("0/0/0"), 204);
}

}  // namespace
}  // namespace calvadi::tiles
