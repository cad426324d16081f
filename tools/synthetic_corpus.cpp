// calvadi-synth-corpus: a synthetic corpus at the production scale, for benchmarks only.
//
//   calvadi-synth-corpus --out DIR [--scale 1.0 | --records N] [--seed 7]
//
// Writes DIR/memory (mental-health providers, veterinary clinics, guidance passages, resources
// and shelters) and DIR/odbl (the facility-directory container: hospitals and clinics), 220,940
// records at scale 1, with realistic field sizes and price objects on some hospitals. --records
// asks for about N records in the same mix (exactly N for 1,000,000).
// Every name, place and number is invented: none of it may ever reach a user.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "emergency/corpus_builder.h"
#include "encoder/text_encoder.h"
#include "pellix/pellix.h"

namespace {

namespace fs = std::filesystem;
using calvadi::json::Json;

// A deterministic generator: each call adds a fixed increment to state and mixes the result, so
// the same seed always yields the same sequence and the same corpus.
struct Rng {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Returns a value in [0, n) by remainder. Every caller passes a positive count.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    // Keeps the top 53 bits and scales them into [0, 1).
    double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
    // Takes the array length from the array's type, so adding entries to a table needs no other
    // change.
    template <typename T, std::size_t N>
    const T& pick(const T (&items)[N]) {
        return items[below(N)];
    }
};

struct Place {
    const char* city;
    const char* state;
    const char* country;
    double lat;
    double lon;
};

// Non-US entries have an empty state, and their records carry that empty string.
constexpr Place PLACES[] = {
    {"Springfield", "IL", "USA", 39.80, -89.64}, {"Riverton", "WY", "USA", 43.02, -108.38},
    {"Fairview", "TX", "USA", 33.16, -96.63},    {"Lakeside", "CA", "USA", 32.86, -116.92},
    {"Milltown", "NJ", "USA", 40.45, -74.44},    {"Georgetown", "KY", "USA", 38.21, -84.56},
    {"Salem", "OR", "USA", 44.94, -123.04},      {"Madison", "WI", "USA", 43.07, -89.40},
    {"Kingston", "", "Jamaica", 17.99, -76.79},  {"Lyon", "", "France", 45.76, 4.84},
    {"Porto", "", "Portugal", 41.15, -8.61},     {"Osaka", "", "Japan", 34.69, 135.50},
    {"Nairobi", "", "Kenya", -1.29, 36.82},      {"Cusco", "", "Peru", -13.53, -71.97},
    {"Pune", "", "India", 18.52, 73.86},         {"Leeds", "", "United Kingdom", 53.80, -1.55},
};
// This is the sum of the group sizes in main: 188000 + 3000 + 20000 + 8000 + 1900 + 40. For
// example, --records 1000000 gives scale ≈ 4.5261. The rounded groups are then 850910, 13578,
// 90522, 36209, 8600 and 181, which sum to exactly 1,000,000.
constexpr std::size_t RECORDS_AT_SCALE_1 = 220940;
constexpr const char* NAME_PARTS[] = {"St. Mary",       "Mercy",     "Riverside", "Valley",
                                      "Good Samaritan", "Northside", "Memorial",  "Sacred Heart",
                                      "County",         "Lakeview",  "Pinecrest", "Union"};
constexpr const char* HOSPITAL_SUFFIX[] = {"Hospital",          "Medical Center",
                                           "Regional Hospital", "Community Hospital",
                                           "General Hospital",  "Health Center"};
constexpr const char* SPECIALTIES[] = {"Acute Care Hospitals",
                                       "Critical Access Hospitals",
                                       "Childrens",
                                       "Psychiatric",
                                       "clinic",
                                       "hospital"};
constexpr const char* PAYERS[] = {"Aetna", "Cigna", "UnitedHealthcare", "Blue Cross", "Humana"};
constexpr const char* CPT_CODES[] = {"99281", "99282", "99283", "99284",
                                     "99285", "70450", "71046", "93000"};
constexpr const char* DRG_CODES[] = {"064", "065", "066", "246", "247",
                                     "280", "291", "470", "871", "872"};

Json price_slot(Rng& rng, double base) {
    Json payers = Json::object();
    for (std::size_t i = 0, n = 1 + rng.below(4); i < n; ++i) {
        payers[PAYERS[(i + rng.below(5)) % 5]] =
            std::round(base * (0.6 + 0.5 * rng.unit()) * 100) / 100;
    }
    return Json{{"cash", std::round(base * 100) / 100},
                {"neg", std::round(base * 0.8 * 100) / 100},
                {"payers", payers}};
}

// Takes the record by value and returns it filled. Coordinates are jittered up to ±0.3 degrees
// around the city and rounded to five decimals. House numbers run from 10 to 9909, and phone
// suffixes from 10 to 98.
Json place_fields(Rng& rng, Json record) {
    const Place& p = rng.pick(PLACES);
    record["address"] =
        std::to_string(10 + rng.below(9900)) + " " + rng.pick(NAME_PARTS) + " Street";
    record["city"] = p.city;
    record["state"] = p.state;
    record["country"] = p.country;
    record["lat"] = std::round((p.lat + (rng.unit() - 0.5) * 0.6) * 1e5) / 1e5;
    record["lon"] = std::round((p.lon + (rng.unit() - 0.5) * 0.6) * 1e5) / 1e5;
    record["phone"] = "555-01" + std::to_string(10 + rng.below(89));
    return record;
}

// Builds "text", the field that is embedded, last, from name, specialty, city and country.
Json hospital(Rng& rng, std::size_t i) {
    Json r = {{"memory_id", "synthetic:hospital:" + std::to_string(i)}, {"kind", "hospital"}};
    r["name"] = std::string(rng.pick(NAME_PARTS)) + " " + rng.pick(HOSPITAL_SUFFIX);
    r = place_fields(rng, std::move(r));
    r["specialty"] = rng.pick(SPECIALTIES);
    r["source"] = "synthetic";
    // About one hospital in ten gets prices. Each CPT code and each DRG code is kept with a
    // one-in-two chance, with bases of 150 to 2150 and 5000 to 45000, plus a rating from 1 to 5.
    // The extra draws here shift every later record, so changing any field changes the whole
    // corpus for a given seed.
    if (rng.below(10) == 0) {
        Json cpt = Json::object();
        for (const char* code : CPT_CODES) {
            if (rng.below(2) == 0) cpt[code] = price_slot(rng, 150 + 2000 * rng.unit());
        }
        Json drg = Json::object();
        for (const char* code : DRG_CODES) {
            if (rng.below(2) == 0) drg[code] = price_slot(rng, 5000 + 40000 * rng.unit());
        }
        r["cpt_prices"] = cpt;
        r["drg_prices"] = drg;
        r["cms_rating"] = static_cast<int>(1 + rng.below(5));
    }
    r["text"] = r["name"].get<std::string>() + ". " + r["specialty"].get<std::string>() + " in " +
                r["city"].get<std::string>() + ", " + r["country"].get<std::string>() + ".";
    return r;
}

// The index i restarts at 0 in each loop of main, and the id is built from the kind and that
// index.
Json provider(Rng& rng, std::size_t i, const char* kind, const char* label) {
    Json r = {{"memory_id", std::string("synthetic:") + kind + ":" + std::to_string(i)},
              {"kind", kind}};
    r["name"] = std::string(rng.pick(NAME_PARTS)) + " " + label;
    r = place_fields(rng, std::move(r));
    r["source"] = "synthetic";
    r["text"] =
        r["name"].get<std::string>() + ". " + label + " in " + r["city"].get<std::string>() + ".";
    return r;
}

// Writes four to nine repeated sentences per passage, and every eight consecutive passages share
// one doc_path.
Json passage(Rng& rng, std::size_t i) {
    std::string body;
    for (std::size_t s = 0, n = 4 + rng.below(6); s < n; ++s) {
        body += std::string("Keep the person ") + rng.pick(NAME_PARTS) +
                " calm and check their breathing. ";
    }
    return Json{{"memory_id", "synthetic:guidance:" + std::to_string(i)},
                {"kind", "guidance"},
                {"title", "Section " + std::to_string(i)},
                {"topic", "Synthetic guidance"},
                {"body", body},
                {"doc_path", "synthetic/" + std::to_string(i / 8) + ".html"},
                {"heading_id", "s" + std::to_string(i)},
                {"source", "synthetic"},
                {"text", body}};
}

// The facility-directory container carries no id sidecar, as shipped directories do not.
void write_container(const fs::path& dir, const std::vector<Json>& records,
                     const calvadi::encoder::TextEncoder& encoder, bool with_sidecar) {
    // The old container is deleted first, so a rerun never appends to earlier output.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Embeds and appends in batches of 10,000, each adding to the files earlier batches wrote. At
    // scale 1 the memory container's 29,940 records go as three full batches and one of 9,940.
    constexpr std::size_t BATCH = 10000;
    for (std::size_t start = 0; start < records.size(); start += BATCH) {
        const std::size_t end = std::min(records.size(), start + BATCH);
        std::vector<std::string> texts;
        for (std::size_t i = start; i < end; ++i) texts.push_back(records[i]["text"]);
        const pellix::SignatureTable table = calvadi::emergency::embed_documents(texts, encoder);
        pellix::append_batch(
            table,
            std::vector<pellix::Record>(records.begin() + static_cast<std::ptrdiff_t>(start),
                                        records.begin() + static_cast<std::ptrdiff_t>(end)),
            dir / "emergency_index.bin", dir / "emergency_metadata.jsonl",
            dir / "emergency_index_ids.jsonl");
        // The carriage return rewrites one progress line; the newline after the loop ends it.
        std::fprintf(stderr, "\r%s: %zu/%zu records", dir.filename().c_str(), end, records.size());
    }
    std::fputc('\n', stderr);
    // The sidecar is removed only after the last batch, since append_batch writes it on every
    // batch.
    if (!with_sidecar) fs::remove(dir / "emergency_index_ids.jsonl");
}

}  // namespace

int main(int argc, char** argv) {
    fs::path out;
    double scale = 1.0;
    std::uint64_t seed = 7;
    // Reads flags as pairs: unknown flags and an unpaired last argument are ignored. --scale and
    // --records both set scale, so whichever comes later wins.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--out")
            out = argv[i + 1];
        else if (flag == "--scale")
            scale = std::stod(argv[i + 1]);
        else if (flag == "--records")
            scale = std::stod(argv[i + 1]) / static_cast<double>(RECORDS_AT_SCALE_1);
        else if (flag == "--seed")
            seed = std::stoull(argv[i + 1]);
    }
    if (out.empty() || scale <= 0) {
        std::fprintf(stderr, "usage: calvadi-synth-corpus --out DIR [--scale 1.0 | --records N] "
                     "[--seed 7]\n");
        return 2;
    }
    // Each group is rounded on its own, so the total may differ slightly from N.
    const auto count = [scale](double n) {
        return static_cast<std::size_t>(std::llround(n * scale));
    };
    // One generator feeds every record in a fixed order, directory first, so the seed fixes the
    // whole output.
    Rng rng{seed};
    std::vector<Json> directory;  // the facility-directory container
    for (std::size_t i = 0; i < count(188000); ++i) directory.push_back(hospital(rng, i));
    for (std::size_t i = 0; i < count(3000); ++i)
        directory.push_back(provider(rng, i, "hospital", "Clinic"));
    std::vector<Json> main_corpus;
    for (std::size_t i = 0; i < count(20000); ++i)
        main_corpus.push_back(provider(rng, i, "mental_health_provider", "Counseling Center"));
    for (std::size_t i = 0; i < count(8000); ++i)
        main_corpus.push_back(provider(rng, i, "veterinary", "Animal Hospital"));
    for (std::size_t i = 0; i < count(1900); ++i) main_corpus.push_back(passage(rng, i));
    for (std::size_t i = 0; i < count(40); ++i)
        main_corpus.push_back(provider(rng, i, "shelter", "Community Shelter"));

    const calvadi::encoder::TextEncoder encoder(std::nullopt);
    write_container(out / "memory", main_corpus, encoder, true);
    // Only the memory container is described after writing; the facility directory is not.
    calvadi::emergency::describe_container(out / "memory", main_corpus, encoder);
    write_container(out / "odbl", directory, encoder, false);
    // Reports both record counts and the encoder fingerprint as JSON on standard output.
    std::printf("%s\n", calvadi::json::write_indented(Json{{"memory", main_corpus.size()},
                                                           {"odbl", directory.size()},
                                                           {"encoder", encoder.fingerprint()}})
                            .c_str());
    return 0;
}
