/*
 * Tests the basemap against the real Firenze archive and against small archives written by the
 * test support. They cover what info() reports, which coordinates return tile bytes and how
 * unreadable files give their reason. They also cover how the process-wide basemap(path, reload)
 * and release calls share, close and reopen a single open archive, including while several threads
 * read from it.
 */
#include "tiles/basemap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tiles/hilbert.h"
#include "tiles_test_support.h"

namespace calvadi::tiles {
namespace {

namespace fs = std::filesystem;
using calvadi::testing::TempDir;
using Json = Basemap::Json;

// The first addressed tile of the real archive and its bytes.
struct KnownTile {
    TileCoord tile;
    std::string bytes;
};

// Reads the archive's last tile entry straight through PmtilesReader, without Basemap, so
// Basemap's answer can be compared with bytes it did not produce. The Hilbert tile id is turned
// back into z/x/y for the lookup.
KnownTile firenze_tile() {
    const MappedFile file(testing::firenze_archive());
    const PmtilesReader reader(memory_range_reader(file.bytes()), file.bytes().size());
    const Entry last = reader.tile_entries().back();
    return {tile_id_to_zxy(last.tile_id), *reader.tile(last.tile_id)};
}

TEST(Basemap, DescribesTheRealArchive) {
    TempDir dir;
    const fs::path path = dir.path() / "firenze_v3_vector.pmtiles";
    // The file is copied under this name because info()'s "path" field must equal the path the
    // basemap was opened with.
    fs::copy_file(testing::firenze_archive(), path);
    const Basemap map(path);
    ASSERT_TRUE(map.available());
    const Json info = map.info();
    // The attribution is copied from info itself, so this comparison does not fix its wording; the
    // check below only asks that it mention OpenStreetMap.
    EXPECT_EQ(info, (Json{{"available", true},
                          {"name", "firenze_v3_vector"},
                          {"minzoom", 0},
                          {"maxzoom", 14},
                          {"bounds",
                           {{"west", 11.154026},
                            {"south", 43.7270125},
                            {"east", 11.3289395},
                            {"north", 43.8325455}}},
                          {"attribution", info["attribution"]},
                          {"size_mb", 3.9},
                          {"tiles", 108},
                          {"path", path.string()}}));
    EXPECT_NE(info["attribution"].get<std::string>().find("OpenStreetMap"), std::string::npos);

    const KnownTile known = firenze_tile();
    EXPECT_EQ(map.tile(known.tile.z, known.tile.x, known.tile.y), known.bytes);
    EXPECT_EQ(map.tile_compression(), Compression::gzip);
    // At zoom 14, x and y run from 0 to 16383, so 16384 and -1 are each just outside that range,
    // and 1<<40 is far outside zoom 3's range of 0 to 7. Zooms -1 and 40 are out of range
    // altogether. 14/0/0 is a valid coordinate, but it lies outside the archive, so it has no tile
    // either.
    for (const auto& [z, x, y] :
         std::vector<std::tuple<int, std::int64_t, std::int64_t>>{{14, 0, 0},
                                                                  {14, -1, 5},
                                                                  {14, 5, -1},
                                                                  {14, 16384, 0},
                                                                  {14, 0, 16384},
                                                                  {-1, 0, 0},
                                                                  {40, 0, 0},
                                                                  {3, std::int64_t{1} << 40, 0}}) {
        EXPECT_EQ(map.tile(z, x, y), std::nullopt) << z << "/" << x << "/" << y;
    }
}

TEST(Basemap, UnavailableArchivesSayWhy) {
    TempDir dir;
    const Basemap missing(dir.path() / "basemap.pmtiles");
    EXPECT_FALSE(missing.available());
    EXPECT_EQ(missing.info(), (Json{{"available", false}, {"reason", "no basemap installed"}}));
    EXPECT_EQ(missing.tile(0, 0, 0), std::nullopt);
    EXPECT_EQ(missing.bounds(), std::nullopt);

    const Basemap text(dir.write("notes.pmtiles", "just some text, not a map"));
    EXPECT_FALSE(text.available());
    // The text is 25 bytes long, and the reason gives that length.
    EXPECT_EQ(text.info()["reason"],
              "unreadable basemap: too short for a PMTiles header (25 bytes)");

    // At 513 bytes this file gets past the length check, so it fails on the format check instead.
    const Basemap html(dir.write("page.pmtiles", "<html>" + std::string(500, ' ') + "</html>"));
    EXPECT_EQ(html.info()["reason"], "unreadable basemap: not a PMTiles archive");

    // Opening a folder ends with the system's error text for the failure.
    const Basemap folder(dir.path());
    EXPECT_EQ(folder.info()["reason"], "unreadable basemap: not a file: Invalid argument");
}

TEST(Basemap, NameAndAttributionFallBack) {
    TempDir dir;
    const fs::path bare = dir.path() / "my area.pmtiles";
    // With no name in the metadata, the name falls back to the file's stem, space included. The
    // 1-tile file is so small that size_mb rounds to 0.0, while the real archive gives 3.9.
    testing::write_archive(bare, {{{2, 1, 1}, "tile"}}, {{"description", "no name here"}});
    const Json info = Basemap(bare).info();
    EXPECT_EQ(info["name"], "my area");
    EXPECT_EQ(info["attribution"], "© OpenStreetMap");
    EXPECT_EQ(info["tiles"], 1);
    EXPECT_EQ(info["minzoom"], 2);
    EXPECT_EQ(info["size_mb"], 0.0);

    const fs::path named = dir.path() / "named.pmtiles";
    testing::write_archive(named, {{{0, 0, 0}, "t"}}, {{"name", "Toscana"}, {"attribution", ""}});
    EXPECT_EQ(Basemap(named).info()["name"], "Toscana");
    // An empty attribution is replaced just as a missing one is.
    EXPECT_EQ(Basemap(named).info()["attribution"], "© OpenStreetMap");
}

TEST(Basemap, CloseStopsReadsAndForgetsTheArchive) {
    TempDir dir;
    const fs::path path = dir.path() / "b.pmtiles";
    testing::write_archive(path, {{{1, 0, 1}, "tile"}});
    Basemap map(path);
    EXPECT_EQ(map.tile(1, 0, 1), "tile");
    map.close();
    EXPECT_FALSE(map.available());
    EXPECT_EQ(map.tile(1, 0, 1), std::nullopt);
    EXPECT_EQ(map.bounds(), std::nullopt);
    EXPECT_EQ(map.info()["available"], false);
}

TEST(ProcessBasemap, ReusesReopensAndReleases) {
    TempDir dir;
    const fs::path first = dir.path() / "first.pmtiles";
    const fs::path second = dir.path() / "second.pmtiles";
    testing::write_archive(first, {{{0, 0, 0}, "first"}});
    testing::write_archive(second, {{{0, 0, 0}, "second"}});

    // Only one archive is open per process. Asking again for the same path returns the same shared
    // object.
    const auto a = basemap(first);
    EXPECT_EQ(basemap(first), a) << "the open archive is reused";
    const auto b = basemap(second);
    EXPECT_NE(b, a);
    EXPECT_FALSE(a->available()) << "another path closes the previous archive";
    EXPECT_EQ(b->tile(0, 0, 0), "second");

    // release(path) acts only when path is the open archive. Called with no argument, it closes
    // whatever is open and returns false when nothing is.
    EXPECT_FALSE(release(first)) << "not the open archive";
    EXPECT_TRUE(b->available());
    EXPECT_TRUE(release(second));
    EXPECT_FALSE(b->available());
    EXPECT_FALSE(release());

    const auto reopened = basemap(second);
    EXPECT_NE(reopened, b);
    EXPECT_EQ(reopened->tile(0, 0, 0), "second");
    // A reload opens a new object even for the same path, and it closes the object returned
    // before.
    const auto reloaded = basemap(second, /*reload=*/true);
    EXPECT_NE(reloaded, reopened);
    EXPECT_FALSE(reopened->available());
    EXPECT_TRUE(release());
}

TEST(ProcessBasemap, AFailedOpenIsRememberedUntilAReload) {
    TempDir dir;
    const fs::path path = dir.path() / "later.pmtiles";
    // A failed open is kept too: the later basemap(path) calls return the same unavailable object,
    // even after the file exists.
    const auto failed = basemap(path);
    EXPECT_FALSE(failed->available());
    testing::write_archive(path, {{{0, 0, 0}, "now here"}});
    EXPECT_EQ(basemap(path), failed);
    EXPECT_EQ(basemap(path)->tile(0, 0, 0), std::nullopt);
    EXPECT_EQ(basemap(path, /*reload=*/true)->tile(0, 0, 0), "now here");
    // Resets the process-wide archive so the next test starts with nothing open.
    release();
}

// Readers on several threads while the archive is released and reopened underneath them: a read
// sees the tile or nothing, never a torn mapping.
TEST(ProcessBasemap, ReadsRaceSafelyWithReleaseAndReload) {
    TempDir dir;
    const fs::path path = dir.path() / "busy.pmtiles";
    fs::copy_file(testing::firenze_archive(), path);
    const KnownTile known = firenze_tile();
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                // After a release, this basemap(path) opens the archive again, so the readers
                // reopen it while the loop below releases it.
                const auto bytes = basemap(path)->tile(known.tile.z, known.tile.x, known.tile.y);
                if (bytes && *bytes != known.bytes) ++wrong;
                if (bytes) ++served;
            }
        });
    }
    // 100 releases and 100 reloads alternate while the readers run.
    for (int i = 0; i < 200; ++i) {
        if (i % 2 == 0) {
            release(path);
        } else {
            basemap(path, /*reload=*/true);
        }
    }
    stop = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong, 0);
    // At least one read must have returned bytes, so the reads took place during the churn and did
    // not all come back empty.
    EXPECT_GT(served, 0);
    release();
}

}  // namespace
}  // namespace calvadi::tiles
