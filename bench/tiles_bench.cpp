// Map tile serving: a tile looked up in a memory-mapped archive (through the reader alone and
// through the served basemap with its lock; the Florence street archive and the built default US
// basemap), and GET /tiles/{z}/{x}/{y}.mvt over keep-alive loopback connections, one and four
// clients.
//
//   build/bench_tiles --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/mapped_file.h"
#include "bench_support.h"
#include "config/config.h"
#include "served_app.h"
#include "server/app.h"
#include "tiles/basemap.h"
#include "tiles/hilbert.h"
#include "tiles/pmtiles_reader.h"
#include "tiles/pmtiles_writer.h"

namespace {

using calvadi::bench::scratch_dir;

namespace fs = std::filesystem;
using calvadi::tiles::Entry;
using calvadi::tiles::TileCoord;
using Clock = std::chrono::steady_clock;

const fs::path FIRENZE =
    fs::path(CALVADI_SOURCE_DIR) / "tests/fixtures/tiles/firenze_v3_vector.pmtiles";
// Built by the default_basemap target.
const fs::path DEFAULT_BASEMAP = fs::path(CALVADI_SOURCE_DIR) / "data/basemap/us_default.pmtiles";

std::vector<std::uint64_t> tile_ids(const calvadi::tiles::PmtilesReader& reader) {
    std::vector<std::uint64_t> ids;
    for (const Entry& entry : reader.tile_entries()) {
        for (std::uint64_t id = entry.tile_id; id < entry.tile_id + entry.run_length; ++id) {
            ids.push_back(id);
        }
    }
    std::shuffle(ids.begin(), ids.end(), std::mt19937(3));
    return ids;
}

// An area download at its largest (20,000 tiles, zooms 10 to 14, distinct short contents), so
// lookups go through leaf directories.
struct LargeArchive {
    LargeArchive() : dir(scratch_dir()), path(dir / "large.pmtiles") {
        std::mt19937 random(5);
        constexpr std::uint32_t X0 = 8600, Y0 = 5900, SIDE = 124;
        std::vector<std::uint64_t> ids;
        for (int z = 10; z <= 14; ++z) {
            const int shift = 14 - z;
            for (std::uint32_t x = X0 >> shift; x < (X0 + SIDE) >> shift; ++x) {
                for (std::uint32_t y = Y0 >> shift; y < (Y0 + SIDE) >> shift; ++y) {
                    ids.push_back(calvadi::tiles::zxy_to_tile_id({z, x, y}));
                }
            }
        }
        std::sort(ids.begin(), ids.end());
        calvadi::tiles::PmtilesWriter writer(path);
        for (const std::uint64_t id : ids) {
            std::string bytes(200 + random() % 2000, '\0');
            for (char& c : bytes) c = static_cast<char>(random());
            writer.add_tile(id, bytes);
        }
        writer.finalize({}, {{"name", "bench"}});
    }
    ~LargeArchive() { fs::remove_all(dir); }
    fs::path dir;
    fs::path path;
};

void lookups(benchmark::State& state, const fs::path& archive) {
    if (!fs::exists(archive)) {
        state.SkipWithError("archive not built (ninja default_basemap)");
        return;
    }
    const calvadi::MappedFile file(archive);
    const calvadi::tiles::PmtilesReader reader(calvadi::tiles::memory_range_reader(file.bytes()),
                                               file.bytes().size());
    const auto ids = tile_ids(reader);
    std::vector<double> latencies_us;
    std::size_t next = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto bytes = reader.tile(ids[next++ % ids.size()]);
        const auto end = Clock::now();
        benchmark::DoNotOptimize(bytes);
        latencies_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    state.counters["tiles"] = static_cast<double>(ids.size());
    state.counters["leaf_bytes"] = static_cast<double>(reader.header().leaf_directory_length);
    calvadi::bench::report_latencies(state, latencies_us);
}

void BM_ReaderTileFirenze(benchmark::State& state) { lookups(state, FIRENZE); }
BENCHMARK(BM_ReaderTileFirenze)->MinTime(2.0);

void BM_ReaderTileWithLeaves(benchmark::State& state) {
    static LargeArchive large;
    lookups(state, large.path);
}
BENCHMARK(BM_ReaderTileWithLeaves)->MinTime(2.0);

void BM_ReaderTileDefault(benchmark::State& state) { lookups(state, DEFAULT_BASEMAP); }
BENCHMARK(BM_ReaderTileDefault)->MinTime(2.0);

// Through the served basemap: range checks, the archive's lock and the copy out.
void basemap_lookups(benchmark::State& state, const fs::path& archive) {
    if (!fs::exists(archive)) {
        state.SkipWithError("archive not built (ninja default_basemap)");
        return;
    }
    const calvadi::tiles::Basemap map(archive);
    const calvadi::MappedFile file(archive);
    const calvadi::tiles::PmtilesReader reader(calvadi::tiles::memory_range_reader(file.bytes()),
                                               file.bytes().size());
    std::vector<TileCoord> tiles;
    for (const std::uint64_t id : tile_ids(reader))
        tiles.push_back(calvadi::tiles::tile_id_to_zxy(id));
    std::vector<double> latencies_us;
    std::size_t next = 0;
    for (auto _ : state) {
        const TileCoord& tile = tiles[next++ % tiles.size()];
        const auto start = Clock::now();
        auto bytes = map.tile(tile.z, tile.x, tile.y);
        const auto end = Clock::now();
        benchmark::DoNotOptimize(bytes);
        latencies_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    calvadi::bench::report_latencies(state, latencies_us);
}

void BM_BasemapTileFirenze(benchmark::State& state) { basemap_lookups(state, FIRENZE); }
BENCHMARK(BM_BasemapTileFirenze)->MinTime(2.0);

void BM_BasemapTileDefault(benchmark::State& state) { basemap_lookups(state, DEFAULT_BASEMAP); }
BENCHMARK(BM_BasemapTileDefault)->MinTime(2.0);

// One server for every run, with the Florence archive installed and the request bucket raised so
// that the guard's checks run in full but never refuse.
struct TileServer {
    TileServer()
        : dir(installed_firenze()),
          served({{"CALVADI_DATA_DIR", (dir / "user").string()},
                  {"CALVADI_BASEMAP", (dir / "basemap.pmtiles").string()}},
                 "bench-token") {
        const calvadi::MappedFile file(FIRENZE);
        const calvadi::tiles::PmtilesReader reader(
            calvadi::tiles::memory_range_reader(file.bytes()), file.bytes().size());
        for (const std::uint64_t id : tile_ids(reader)) {
            const TileCoord tile = calvadi::tiles::tile_id_to_zxy(id);
            paths.push_back("/tiles/" + std::to_string(tile.z) + "/" + std::to_string(tile.x) +
                            "/" + std::to_string(tile.y) + ".mvt");
        }
    }
    ~TileServer() { fs::remove_all(dir); }
    // A scratch folder holding the Florence archive as the basemap.
    static fs::path installed_firenze() {
        const fs::path dir = scratch_dir();
        fs::copy_file(FIRENZE, dir / "basemap.pmtiles");
        return dir;
    }
    fs::path dir;
    calvadi::bench::ServedApp served;
    std::vector<std::string> paths;
};

TileServer& tile_server() {
    static TileServer server;
    return server;
}

// Each benchmark thread is one client on its own keep-alive connection, walking the archive's
// tiles in a shuffled order.
void BM_TileRouteKeepAlive(benchmark::State& state) {
    TileServer& server = tile_server();
    httplib::Client client("127.0.0.1", server.served.port());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    client.set_decompress(false);
    const httplib::Headers headers{{"X-Calvadi-Token", "bench-token"}};
    std::vector<double> latencies_us;
    std::size_t next = static_cast<std::size_t>(state.thread_index()) * 17;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string& path = server.paths[next++ % server.paths.size()];
        const auto start = Clock::now();
        const auto result = client.Get(path, headers);
        const auto end = Clock::now();
        if (!result || result->status != 200) {
            state.SkipWithError("tile request failed");
            break;
        }
        bytes += result->body.size();
        latencies_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    calvadi::bench::report_latencies(state, latencies_us);
    state.counters["requests_per_s"] =
        benchmark::Counter(static_cast<double>(latencies_us.size()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_TileRouteKeepAlive)->UseRealTime()->MinTime(3.0)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
