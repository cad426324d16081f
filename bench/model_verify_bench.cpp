// Verification speed of a downloaded model: sha256_file over a 512 MiB file held in the page
// cache (the disk is not what is measured), beside libsodium's portable SHA-256 over the same
// file as the reference. The goal is at least 250 MB/s, so that checking a 4.4 GB model takes
// well under half a minute.
//
//   bench_model_verify --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/model_download.h"
#include "bench_support.h"

namespace {

constexpr std::size_t FILE_BYTES = std::size_t{512} << 20;

// Written once and removed at exit; bytes that vary, so nothing can shortcut them.
const std::filesystem::path& model_file() {
    static const struct Scratch {
        std::filesystem::path dir = calvadi::bench::scratch_dir();
        std::filesystem::path file = dir / "model.gguf";
        Scratch() {
            std::ofstream out(file, std::ios::binary);
            std::string block(std::size_t{1} << 20, '\0');
            for (std::size_t offset = 0; offset < FILE_BYTES; offset += block.size()) {
                for (std::size_t i = 0; i < block.size(); ++i) {
                    block[i] = static_cast<char>((offset + i) * 2654435761u >> 13);
                }
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }
        ~Scratch() { std::filesystem::remove_all(dir); }
    } scratch;
    return scratch.file;
}

void BM_sha256_file(benchmark::State& state) {
    const auto& file = model_file();
    for (auto _ : state) benchmark::DoNotOptimize(calvadi::agent::sha256_file(file));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_BYTES));
}

// The same file through libsodium's portable SHA-256, read in the same slices.
std::string libsodium_sha256(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    crypto_hash_sha256_state hash;
    crypto_hash_sha256_init(&hash);
    std::vector<char> buffer(std::size_t{1} << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(buffer.data()),
                                  static_cast<unsigned long long>(in.gcount()));
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&hash, digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

void BM_reference_libsodium(benchmark::State& state) {
    const auto& file = model_file();
    for (auto _ : state) benchmark::DoNotOptimize(libsodium_sha256(file));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_BYTES));
}

BENCHMARK(BM_sha256_file)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_reference_libsodium)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
