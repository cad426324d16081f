#include "tiles/tile_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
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

const httplib::Headers TOKEN{{"X-Calvadi-Token", "tok"}};

// The served application with its basemap path inside a fresh folder.
struct TileServer {
    TileServer()
        : running(calvadi::testing::test_config(dir.path()), "tok"),
          client("127.0.0.1", running.port()) {
        client.set_decompress(false);  // tiles are compared as stored
    }
    ~TileServer() { release(); }
    const fs::path& basemap_path() { return running.app().config.paths.basemap; }
    json meta() { return json::parse(client.Get("/tiles/meta", TOKEN)->body); }
    json reload() {
        return json::parse(client.Post("/tiles/reload", TOKEN, "", "text/plain")->body);
    }
    int tile_status(const std::string& zxy) {
        return client.Get("/tiles/" + zxy + ".mvt", TOKEN)->status;
    }

    TempDir dir;
    RunningApp running;
    httplib::Client client;
};

TEST(TileRoutes, WithoutAnArchiveEveryTileIsEmpty) {
    TileServer server;
    EXPECT_EQ(server.meta(), (json{{"available", false}, {"reason", "no basemap installed"}}));
    for (const char* zxy : {"0/0/0", "14/8719/5957", "22/1/1"}) {
        const auto result = server.client.Get(std::string("/tiles/") + zxy + ".mvt", TOKEN);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 204) << zxy;
        EXPECT_EQ(result->body, "");
    }
}

TEST(TileRoutes, RoutesPassTheRequestGuard) {
    TileServer server;
    EXPECT_EQ(server.client.Get("/tiles/meta")->status, 401);
    EXPECT_EQ(server.client.Get("/tiles/0/0/0.mvt")->status, 401);
    EXPECT_EQ(server.client.Post("/tiles/reload", "", "text/plain")->status, 401);
    EXPECT_EQ(server.client.Get("/tiles/0/0/0.mvt?t=tok")->status, 204);
}

TEST(TileRoutes, AnArchivePlacedAfterTheFirstRequestIsServedAfterReload) {
    TileServer server;
    EXPECT_EQ(server.meta()["available"], false);
    fs::create_directories(server.basemap_path().parent_path());
    fs::copy_file(testing::firenze_archive(), server.basemap_path());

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
    EXPECT_EQ(info["tiles"], 108);
    EXPECT_EQ(info["path"], server.basemap_path().string());
    EXPECT_EQ(server.meta(), info);

    const auto result = server.client.Get("/tiles/" + zxy + ".mvt", TOKEN);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, *reader.tile(entry.tile_id));
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/vnd.mapbox-vector-tile");
    EXPECT_EQ(result->get_header_value("Content-Encoding"), "gzip");
    EXPECT_EQ(result->get_header_value("Cache-Control"), "public, max-age=604800");

    // Released (as before a download replaces the file), the next request reopens it.
    EXPECT_TRUE(release(server.basemap_path()));
    EXPECT_EQ(server.tile_status(zxy), 200);
}

TEST(TileRoutes, TilesOutsideTheServedGridAreEmpty) {
    TileServer server;
    fs::create_directories(server.basemap_path().parent_path());
    // The archive does hold a zoom 23 tile: the route refuses the zoom before looking.
    testing::write_archive(server.basemap_path(),
                           {{{23, 5, 7}, "deep"}, {{22, 0, 0}, "z22"}, {{3, 7, 7}, "edge"}});
    EXPECT_EQ(server.tile_status("22/0/0"), 200);
    EXPECT_EQ(server.tile_status("3/7/7"), 200);
    for (const char* zxy : {"23/5/7", "-1/0/0", "3/-1/0", "3/0/-1", "3/8/0", "3/0/8", "1/0/0",
                            "99999999999999999999/0/0", "3/99999999999999999999/0"}) {
        EXPECT_EQ(server.tile_status(zxy), 204) << zxy;
    }
    EXPECT_EQ(server.client.Get("/tiles/a/0/0.mvt", TOKEN)->status, 404);
}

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

}  // namespace
}  // namespace calvadi::tiles
