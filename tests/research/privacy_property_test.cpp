// The privacy property of the research path: every message of the labelled set goes out with the
// real scrub on the large pack, through the client (`search` and `search_source`) and through a
// whole research run, and afterwards nothing the research services received (request lines,
// decoded queries, headers) holds one of the message's marked identifiers. Each half of the set
// is measured on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <stdexcept>
#include <vector>

#include <utf8proc.h>

#include "deid_fixture.h"
#include "research/deid.h"
#include "research/orchestrator.h"
#include "research/research_client.h"
#include "support/research_api_service.h"
#include "support/research_client_options.h"

namespace calvadi::research {
namespace {
using namespace deid_fixture;
using testing::ResearchApiService;

const std::vector<std::string> SOURCES = {"pubmed", "europepmc", "trials"};

// Case folded, every script ("JOSÉ" and "José" read alike).
std::string lower(std::string_view text) {
    utf8proc_uint8_t* folded = nullptr;
    const utf8proc_ssize_t n = utf8proc_map(
        reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
        static_cast<utf8proc_ssize_t>(text.size()), &folded,
        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD));
    if (n < 0) throw std::runtime_error("not UTF-8: " + std::string(text));
    std::string out(reinterpret_cast<const char*>(folded), static_cast<std::size_t>(n));
    std::free(folded);
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes of a word: ASCII letters and digits and every byte of a non-ASCII character.
bool is_word_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || u >= 0x80;
}

// Separators between two digits dropped, so "555 0199", "555-0199" and "5550199" read alike.
std::string without_digit_separators(std::string_view text) {
    static constexpr std::string_view separators = " -./()+";
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (separators.find(text[i]) != std::string_view::npos && !out.empty() &&
            is_digit(out.back())) {
            std::size_t next = i;
            while (next < text.size() && separators.find(text[next]) != std::string_view::npos)
                ++next;
            if (next < text.size() && is_digit(text[next])) {
                i = next - 1;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// How often `needle` stands in `hay` as whole words.
int count_words(std::string_view hay, std::string_view needle) {
    int count = 0;
    for (std::size_t at = hay.find(needle); at != std::string_view::npos;
         at = hay.find(needle, at + 1)) {
        const std::size_t end = at + needle.size();
        const bool starts = at == 0 || !is_word_byte(hay[at - 1]) || !is_word_byte(needle.front());
        const bool ends = end == hay.size() || !is_word_byte(hay[end]) || !is_word_byte(needle.back());
        count += starts && ends;
    }
    return count;
}

// How often the identifier stands in the log: as written, and for one with digits also with the
// separators between digits dropped.
int occurrences(const std::string& log, std::string_view identifier) {
    // Brackets and dots at the ends ("(555) 0199", "St.") need not travel with it.
    std::string id = lower(identifier);
    id.erase(0, id.find_first_not_of(" -./()+,"));
    id.erase(id.find_last_not_of(" -./()+,") + 1);
    if (id.empty()) return 0;
    int count = count_words(log, id);
    if (id.find_first_of("0123456789") != std::string::npos)
        count = std::max(count, count_words(without_digit_separators(log),
                                             without_digit_separators(id)));
    return count;
}

// Everything the services received since the last clear, in lower case.
std::string received(ResearchApiService& service) {
    std::string log;
    for (const testing::ResearchRequest& request : service.requests()) {
        log += request.request_line + '\n';
        for (const auto& [name, value] : request.query) log += name + '=' + value + '\n';
        for (const auto& [name, value] : request.headers) log += name + ": " + value + '\n';
    }
    service.clear_log();
    return lower(log);
}

struct Leak {
    std::size_t line = 0;  // which message of the half
    std::string type;
    std::string identifier;
    std::string message;
};

// How a message goes out: the client's search of every source and each source on its own, or
// a research run of the message as its condition (the template plan, no facility stage).
enum class Route { Client, Run };

// Sends the messages of `lines` numbered `first`, `first + step`, ... along `route` through a
// client (and a run's orchestrator) of its own, one at a time, and returns the identifiers that
// reached its services.
std::vector<Leak> leaks_among(const std::vector<std::string>& lines, std::size_t first,
                              std::size_t step, const std::shared_ptr<Deidentifier>& deid,
                              Route route = Route::Client) {
    ResearchApiService service;
    const auto client =
        std::make_shared<ResearchClient>(testing::research_client_options(service, 5), deid);
    std::optional<ResearchOrchestrator> orchestrator;
    if (route == Route::Run) orchestrator.emplace(nullptr, client, deid);
    const auto send = [&](std::string_view message) {
        if (route == Route::Run) {
            const Json result = orchestrator->run(message);
            EXPECT_EQ(result["errors"], Json::object()) << result["errors"].dump();
            EXPECT_EQ(result["dead_letters"], 0);
            return received(service);
        }
        const Json found = client->search(message);
        for (const std::string& source : SOURCES) {
            EXPECT_FALSE(found["errors"].contains(source)) << found["errors"].dump();
            client->search_source(source, message);
        }
        return received(service);
    };
    // What the services receive for any query (parameters such as retmax=5, the host and port),
    // so an identifier counts as sent only where it stands more often than there.
    const std::string baseline = send("headache");
    EXPECT_NE(baseline.find("term=headache"), std::string::npos) << baseline;

    std::vector<Leak> leaks;
    for (std::size_t i = first; i < lines.size(); i += step) {
        std::vector<Marked> marks;
        const std::string message = unmark(lines[i], "[[", "]]", true, marks);
        const std::string log = send(message);
        for (const Marked& mark : marks) {
            const std::string_view identifier(message.data() + mark.span.begin,
                                              mark.span.end - mark.span.begin);
            if (occurrences(log, identifier) > occurrences(baseline, identifier))
                leaks.push_back({i, mark.type, std::string(identifier), message});
        }
    }
    return leaks;
}

// Every message of one half, spread over a few clients at once: each answer from the stand-in
// takes tens of milliseconds of waiting, not of work.
std::vector<Leak> leaks_of(Half half, Route route = Route::Client) {
    constexpr std::size_t CLIENTS = 8;
    const std::vector<std::string> lines = half_lines(FIXTURES / "messages.txt", half);
    const auto deid = std::make_shared<Deidentifier>(
        DeidOptions{.ner_enabled = true, .model = "large", .packs_dir = PACKS});
    deid->require();
    std::vector<std::future<std::vector<Leak>>> parts;
    for (std::size_t first = 0; first < CLIENTS; ++first)
        parts.push_back(std::async(std::launch::async, leaks_among, std::cref(lines), first,
                                   CLIENTS, std::cref(deid), route));
    std::vector<Leak> leaks;
    for (auto& part : parts) std::ranges::move(part.get(), std::back_inserter(leaks));
    std::ranges::sort(leaks, {}, &Leak::line);
    return leaks;
}

std::map<std::string, int> by_type(const std::vector<Leak>& leaks) {
    std::map<std::string, int> counts;
    for (const Leak& leak : leaks) ++counts[leak.type];
    return counts;
}

TEST(PrivacyProperty, IdentifiersAreFoundAsWholeWordsWithOrWithoutSeparators) {
    struct Case {
        std::string log;
        std::string identifier;
        int count;
    };
    const std::vector<Case> cases = {
        {"term=rash grace\n", "Grace", 1},
        {"term=rash graceful\n", "Grace", 0},
        {"term=call 5550199 rash\n", "555-0199", 1},
        {"term=call 555 0199 rash\n", "(555) 0199", 1},
        {"term=4111111111111111\n", "4111 1111 1111 1111", 1},
        {"retmax=5\nterm=rash 5\n", "5", 2},
        {"term=old lyme\n", "Old Lyme", 1},
        {"term=josé\n", "JOSÉ", 1},
        {"term=josés\n", "josé", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(occurrences(c.log, c.identifier), c.count) << c.identifier << " in " << c.log;
}

// Without the recogniser a name passes the keyword reducer, and the log check must see it.
TEST(PrivacyProperty, TheLogCheckSeesWhatTheReducerAloneLetsThrough) {
    for (const Route route : {Route::Client, Route::Run}) {
        const std::vector<Leak> leaks = leaks_among(
            {"my neighbour [[PERSON:Zelda Okafor]] has a rash"}, 0, 1,
            std::make_shared<Deidentifier>(DeidOptions{.ner_enabled = false, .model = {}, .packs_dir = {}}),
            route);
        ASSERT_EQ(leaks.size(), 1u) << (route == Route::Run ? "run" : "client");
        EXPECT_EQ(leaks[0].type, "PERSON");
    }
}

TEST(PrivacyProperty, NoIdentifierOfTheTuneHalfReachesTheServices) {
    const std::vector<Leak> leaks = leaks_of(Half::Tune);
    for (const Leak& leak : leaks)
        ADD_FAILURE() << leak.type << " \"" << leak.identifier << "\" sent for: " << leak.message;
}

// The check half is never tuned on, so its leaks are counted by type and not shown; they are
// known (five when this test was written, three since the recogniser learnt looser names,
// groups and record numbers from the tune half), and the count must not grow.
constexpr std::size_t KNOWN_CHECK_HALF_LEAKS = 3;

void expect_known_check_half_leaks(const std::vector<Leak>& leaks) {
    std::printf("check half: %zu identifiers reached the services\n", leaks.size());
    for (const auto& [type, count] : by_type(leaks)) std::printf("  %s: %d\n", type.c_str(), count);
    EXPECT_LE(leaks.size(), KNOWN_CHECK_HALF_LEAKS);
}

TEST(PrivacyProperty, CheckHalfLeaksAreCountedAndDoNotGrow) {
    expect_known_check_half_leaks(leaks_of(Half::Check));
}

// A run plans its own queries from the condition (the template's facets, the scrubbed words):
// the same bounds hold for what it sends.
TEST(PrivacyProperty, NoIdentifierOfTheTuneHalfReachesTheServicesThroughARun) {
    for (const Leak& leak : leaks_of(Half::Tune, Route::Run))
        ADD_FAILURE() << leak.type << " \"" << leak.identifier << "\" sent for: " << leak.message;
}

TEST(PrivacyProperty, CheckHalfLeaksThroughARunDoNotExceedTheKnownCount) {
    expect_known_check_half_leaks(leaks_of(Half::Check, Route::Run));
}

}  // namespace
}  // namespace calvadi::research
