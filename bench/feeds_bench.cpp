// The feed parser on what publishers send: the NWS Atom sample (163 entries, 30 kept), a feed of
// the largest body a fetch accepts (2 MiB, with markup-heavy escaped descriptions), and text
// cleaning on 2 MiB of "<", the input that makes a naive tag search quadratic.
//
//   build/bench_feeds
//
// Goals: NwsAtom <= 5 ms, TwoMebibyteFeed <= 40 ms, CleanAllOpenBrackets <= 20 ms, on one core.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "feeds/feed_parser.h"

namespace {

constexpr std::size_t TWO_MIB = 2 * 1024 * 1024;

std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(CALVADI_SOURCE_DIR) + "/tests/fixtures/feeds/" + name,
                     std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// An RSS document of just under 2 MiB: many items whose descriptions carry escaped HTML.
std::string two_mebibyte_feed() {
    const std::string item =
        "<item><title>Recall: product &amp;amp; lot numbers</title>"
        "<link>https://example.org/recalls/item</link>"
        "<description>&lt;p&gt;The &lt;b&gt;firm&lt;/b&gt; recalls &amp;amp; replaces "
        "units.&lt;br&gt;&lt;a href=\"https://example.org/x\"&gt;Details&lt;/a&gt;&lt;/p&gt;"
        "</description><pubDate>Mon, 02 Nov 2026 00:00:00 EST</pubDate></item>\n";
    std::string feed = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Big</title>";
    const std::string end = "</channel></rss>";
    while (feed.size() + item.size() + end.size() <= TWO_MIB) feed += item;
    return feed + end;
}

void BM_NwsAtom(benchmark::State& state) {
    const std::string feed = read_fixture("health/ibm-cap_nws_atom_feed_example.xml");
    for (auto _ : state) {
        benchmark::DoNotOptimize(calvadi::feeds::parse_feed(feed, "https://example.org/feed"));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * feed.size()));
}
BENCHMARK(BM_NwsAtom)->Unit(benchmark::kMillisecond);

void BM_TwoMebibyteFeed(benchmark::State& state) {
    const std::string feed = two_mebibyte_feed();
    for (auto _ : state) {
        benchmark::DoNotOptimize(calvadi::feeds::parse_feed(feed, "https://example.org/feed"));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * feed.size()));
}
BENCHMARK(BM_TwoMebibyteFeed)->Unit(benchmark::kMillisecond);

// The whole text is scanned: with no ">" anywhere no "<" starts a tag, and the cut is raised so
// the scan does not stop early.
void BM_CleanAllOpenBrackets(benchmark::State& state) {
    const std::string text(TWO_MIB, '<');
    for (auto _ : state) benchmark::DoNotOptimize(calvadi::feeds::clean_text(text, TWO_MIB));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CleanAllOpenBrackets)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
