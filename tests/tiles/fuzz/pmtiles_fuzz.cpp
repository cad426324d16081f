// libFuzzer target for the PMTiles header and directory parser: any bytes, read as a whole
// archive and as a bare directory, must give tiles or a PmtilesError, never a crash, a read out
// of bounds or a hang.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "tiles/directory.h"
#include "tiles/pmtiles_reader.h"

namespace {

using calvadi::tiles::PmtilesError;

template <typename Action>
void ignoring_format_errors(Action action) {
    try {
        action();
    } catch (const PmtilesError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ignoring_format_errors([&] { calvadi::tiles::parse_directory(bytes); });

    // A tile id from the input's last bytes reaches ids the seeds do not hold.
    std::uint64_t wild_id = 0;
    std::memcpy(&wild_id, data + size - std::min<std::size_t>(size, 8),
                std::min<std::size_t>(size, 8));
    for (const bool size_known : {true, false}) {
        ignoring_format_errors([&] {
            const calvadi::tiles::PmtilesReader reader(
                calvadi::tiles::memory_range_reader(bytes),
                size_known ? std::optional<std::uint64_t>(size) : std::nullopt);
            ignoring_format_errors([&] { reader.metadata(); });
            ignoring_format_errors([&] {
                int looked_up = 0;
                for (const auto& entry : reader.tile_entries()) {
                    if (++looked_up > 64) break;
                    reader.tile(entry.tile_id);
                }
            });
            for (const std::uint64_t id :
                 {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{5}, wild_id}) {
                ignoring_format_errors([&] { reader.tile(id); });
            }
        });
    }
    return 0;
}
