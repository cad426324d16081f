/*
 * ResearchClient scrubs every query through the Deidentifier, then fetches from literature, trial
 * and news sources. It uses one lazily built HTTP client and per-source throttles held in Shared.
 * search starts one detached thread per requested source and waits on a single deadline. It
 * reports each source's error or timeout, then merges the records, dropping duplicates by key.
 * halt cancels in-flight search jobs and stops new transfers until resume. Shared sits behind a
 * shared_ptr, so detached threads keep it alive after the client is gone.
 */
#include "research/research_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <future>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "research/adapters.h"

namespace calvadi::research {
namespace {

using Seconds = std::chrono::duration<double>;

constexpr int DEFAULT_K = 5;
constexpr int MOST_K = 10;
// `search` waits this much longer than the request time-out for its sources.
constexpr auto SEARCH_GRACE = std::chrono::seconds(2);
constexpr auto LEAST_WAIT = std::chrono::milliseconds(100);

const std::string PUBMED_DEFAULT = "https://eutils.ncbi.nlm.nih.gov/entrez/eutils";
const std::string EUROPEPMC_DEFAULT = "https://www.ebi.ac.uk/europepmc/webservices/rest";
const std::string CTGOV_DEFAULT = "https://clinicaltrials.gov/api/v2";
const std::string GDELT_DEFAULT = "https://api.gdeltproject.org/api/v2/doc/doc";

std::string or_default(const std::string& base, const std::string& fallback) {
    return base.empty() ? fallback : base;
}

// Negative intervals become zero, which means no spacing.
Throttle::Clock::duration interval(double seconds) {
    return std::chrono::duration_cast<Throttle::Clock::duration>(Seconds(std::max(seconds, 0.0)));
}

// Zero means the default, 5; other values are clamped, so -3 becomes 1 and 25 becomes 10.
int clamp_k(int k) { return k == 0 ? DEFAULT_K : std::clamp(k, 1, MOST_K); }

// How long a 429 or 503 asked us to wait: whole seconds or an HTTP date.
std::optional<Throttle::Clock::duration> retry_after(const http::Response& response) {
    // Only 429 and 503 responses are consulted; any other status never pauses a throttle.
    if (response.status != 429 && response.status != 503) return std::nullopt;
    const std::optional<std::string> value = response.header("Retry-After");
    if (!value) return std::nullopt;
    // A whole number is taken as seconds, so "120" holds for 120 s. Anything else goes to
    // curl_getdate as an HTTP date.
    if (const auto seconds = parse_whole_number(trim(*value)); seconds && *seconds >= 0) {
        return std::chrono::seconds(*seconds);
    }
    const time_t when = curl_getdate(value->c_str(), nullptr);
    // curl_getdate returns -1 when it cannot parse the value; a date in the past becomes a zero
    // wait.
    if (when < 0) return std::nullopt;
    return std::chrono::seconds(std::max<time_t>(when - std::time(nullptr), 0));
}

// Collapses white space to single spaces and trims.
std::string collapse_spaces(std::string_view text) {
    std::string out;
    // Only the space character separates words; clean_facility_name turns tabs and line breaks
    // into spaces first.
    for (const std::string_view word : split(text, " ")) {
        if (word.empty()) continue;
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

// The key prefers pmid, then doi, then nct_id, and falls back to the lowercased, trimmed title.
// For example, {"pmid":"123"} gives "pmid:123". An empty key makes the merge skip the record.
std::string key_of(const Json& record) {
    for (const char* field : {"pmid", "doi", "nct_id"}) {
        const auto found = record.find(field);
        if (found != record.end() && found->is_string() && !found->get<std::string>().empty()) {
            return std::string(field) + ":" + found->get<std::string>();
        }
    }
    const auto title = record.find("title");
    if (title == record.end() || !title->is_string()) return {};
    const std::string lowered = to_lower(trim(title->get<std::string>()));
    return lowered.empty() ? std::string() : "title:" + lowered;
}

// One job of `search`, shared between the caller and the thread that runs it.
struct Job {
    // The caller, the worker thread and live_jobs (weakly) all refer to one Job.
    std::string source;
    std::atomic<bool> cancel{false};
    std::promise<SourceResult> promise;
};

}  // namespace

struct ResearchClient::Shared {
    // An empty base in the options falls back to the public default.
    explicit Shared(const ResearchClientOptions& options)
        : pubmed_base(or_default(options.pubmed_base, PUBMED_DEFAULT)),
          europepmc_base(or_default(options.europepmc_base, EUROPEPMC_DEFAULT)),
          ctgov_base(or_default(options.ctgov_base, CTGOV_DEFAULT)),
          gdelt_base(or_default(options.gdelt_base, GDELT_DEFAULT)),
          ncbi_email(options.ncbi_email),
          ncbi(interval(options.ncbi_interval_s)),
          news(interval(options.gdelt_interval_s)) {}

    const std::string pubmed_base, europepmc_base, ctgov_base, gdelt_base, ncbi_email;
    // Europe PMC and the trial registry are not spaced; they have throttles for Retry-After.
    Throttle ncbi, news, europepmc{{}}, trials{{}};

    // Set while research is switched off: no transfer starts.
    std::atomic<bool> halted{false};
    // The jobs of `search` calls in flight, so a halt can cancel them.
    std::mutex jobs_mutex;
    // Weak pointers keep finished jobs from being held alive; expired entries are pruned on each
    // track.
    std::vector<std::weak_ptr<Job>> live_jobs;

    void track(const std::shared_ptr<Job>& job) {
        std::lock_guard lock(jobs_mutex);
        std::erase_if(live_jobs, [](const std::weak_ptr<Job>& live) { return live.expired(); });
        live_jobs.push_back(job);
        // The halted check runs under the same mutex that halt holds. A job registered after
        // halt's sweep is therefore cancelled here, so none slips between the two.
        if (halted) job->cancel = true;
    }

    // GETs through `throttle`, holding it after a 429 or 503 with Retry-After.
    Fetch fetch(std::shared_ptr<const http::PooledClient> client, Throttle& throttle,
                const std::atomic<bool>* cancel) {
        // The Fetch refers to the throttle and halted flag inside this Shared, so this Shared must
        // outlive every Fetch it makes.
        return [client = std::move(client), &throttle, cancel,
                halted = &halted](const std::string& url) {
            // Checked again after waiting for the throttle, which a halt may have outlasted.
            if (*halted || !throttle.pass(cancel) || *halted) {
                http::Response cancelled;
                cancelled.error = "cancelled";
                cancelled.cancelled = true;
                return cancelled;
            }
            http::Response response = client->get(url, cancel);
            // A Retry-After hold pauses the whole throttle, so it also delays later requests from
            // other calls to the same source.
            if (const auto wait = retry_after(response)) throttle.hold_for(*wait);
            return response;
        };
    }

    SourceResult run(std::shared_ptr<const http::PooledClient> client, std::string_view source,
                     std::string_view query, std::string_view intervention, int k,
                     const std::atomic<bool>* cancel) {
        // PubMed and Europe PMC receive condition and intervention as one trimmed string; "asthma"
        // with no intervention becomes "asthma". Trials receives them separately.
        const std::string text(trim(std::string(query) + " " + std::string(intervention)));
        if (source == "pubmed") {
            return pubmed_search(fetch(std::move(client), ncbi, cancel), pubmed_base, text, k,
                                 ncbi_email);
        }
        if (source == "europepmc") {
            return europepmc_search(fetch(std::move(client), europepmc, cancel), europepmc_base,
                                    text, k);
        }
        if (source == "trials") {
            return trials_search(fetch(std::move(client), trials, cancel), ctgov_base, query,
                                 intervention, k);
        }
        // An unknown source yields an empty result with no error.
        return {};
    }
};

// Quotes, brackets and control white space become spaces, so the name can be quoted as a phrase in
// a news query. The result is collapsed, cut to FACILITY_NAME_CHARS characters, and trimmed again,
// since the cut can leave a trailing space.
std::string clean_facility_name(std::string_view name) {
    std::string spaced(name);
    for (char& c : spaced) {
        if (std::string_view("\"()[]{}\t\r\n").find(c) != std::string_view::npos) c = ' ';
    }
    const std::string collapsed = collapse_spaces(spaced);
    return std::string(trim(utf8_first_chars(collapsed, FACILITY_NAME_CHARS)));
}

ResearchClient::ResearchClient(ResearchClientOptions options,
                               std::shared_ptr<Deidentifier> deidentifier)
    : options_(std::move(options)),
      deidentifier_(std::move(deidentifier)),
      shared_(std::make_shared<Shared>(options_)) {}

ResearchClient::~ResearchClient() = default;

// The client is built on first use and shared; every caller gets the same pointer until close. The
// deidentifier's require runs each time a new client is built.
std::shared_ptr<const http::PooledClient> ResearchClient::client() {
    const std::lock_guard lock(client_mutex_);
    if (!client_) {
        deidentifier_->require();  // no request leaves without the scrub
        client_ = std::make_shared<const http::PooledClient>(http::PoolOptions{
            .user_agent = "calvadi-research",
            .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
                Seconds(options_.timeout_s)),
            .ca_file = options_.ca_file});
    }
    return client_;
}

void ResearchClient::halt() {
    // Taking jobs_mutex pairs with track, so a job is either swept here or cancelled on
    // registration.
    std::lock_guard lock(shared_->jobs_mutex);
    shared_->halted = true;
    for (const std::weak_ptr<Job>& live : shared_->live_jobs) {
        if (const std::shared_ptr<Job> job = live.lock()) job->cancel = true;
    }
    // The list is cleared because every live job in it has just been cancelled.
    shared_->live_jobs.clear();
}

// Jobs cancelled by halt stay cancelled; only later transfers may start again.
void ResearchClient::resume() { shared_->halted = false; }

void ResearchClient::close() {
    const std::lock_guard lock(client_mutex_);
    // Callers already holding the old client keep using it; the next client() call builds a fresh
    // one.
    client_.reset();
}

Json ResearchClient::search(std::string_view condition, std::string_view intervention,
                            const std::vector<std::string>& sources, int k) {
    Json found{{"results", Json::array()}, {"errors", Json::object()}};
    const std::string scrubbed_condition = deidentifier_->_sanitize_query(condition);
    // A blank intervention is skipped without scrubbing.
    const std::string scrubbed_intervention =
        trim(intervention).empty() ? std::string() : deidentifier_->_sanitize_query(intervention);
    // No request is made when the scrubbed condition is empty.
    if (scrubbed_condition.empty()) {
        found["errors"]["query"] = "empty after sanitization";
        return found;
    }
    const std::shared_ptr<const http::PooledClient> http = client();
    k = clamp_k(k);

    std::vector<std::shared_ptr<Job>> jobs;
    // Sources are started in this fixed order. Names outside these three are ignored, and a
    // repeated name still yields only one job.
    for (const char* source : {"pubmed", "europepmc", "trials"}) {
        if (std::find(sources.begin(), sources.end(), source) == sources.end()) continue;
        auto job = std::make_shared<Job>();
        job->source = source;
        shared_->track(job);
        jobs.push_back(job);
        // Detached: a late job is cancelled and left to end by itself; it holds what it uses.
        std::thread([job, shared = shared_, http, condition = scrubbed_condition,
                     intervention = scrubbed_intervention, k] {
            job->promise.set_value(
                shared->run(http, job->source, condition, intervention, k, &job->cancel));
        }).detach();
    }

    // One deadline covers all jobs; timeout_s = 10 gives 12 s from now. Jobs are awaited in turn,
    // so later jobs get what is left, but never less than 100 ms.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              Seconds(options_.timeout_s)) +
                          SEARCH_GRACE;
    std::vector<std::pair<std::string, std::vector<Json>>> answered;
    for (const auto& job : jobs) {
        std::future<SourceResult> result = job->promise.get_future();
        const auto wait = std::max<std::chrono::steady_clock::duration>(
            deadline - std::chrono::steady_clock::now(), LEAST_WAIT);
        if (result.wait_for(wait) != std::future_status::ready) {
            // A timed-out job is only flagged; its thread runs on until it notices, and its result
            // is discarded.
            job->cancel = true;
            found["errors"][job->source] = "timeout";
            continue;
        }
        SourceResult source_result = result.get();
        if (!source_result.error.empty()) {
            found["errors"][job->source] = source_result.error;
            continue;
        }
        answered.emplace_back(job->source, std::move(source_result.records));
    }

    std::set<std::string> seen;
    // Merging follows this order, so when keys collide the Europe PMC record is kept over the
    // PubMed or trial one. Repeats within one source are dropped too.
    for (const char* source : {"europepmc", "pubmed", "trials"}) {
        for (auto& [name, records] : answered) {
            if (name != source) continue;
            for (Json& record : records) {
                const std::string key = key_of(record);
                if (key.empty() || !seen.insert(key).second) continue;
                // The cap is checked after deduplication, so search returns once
                // MOST_MERGED_RECORDS records are taken and another new one arrives.
                if (found["results"].size() == MOST_MERGED_RECORDS) return found;
                found["results"].push_back(std::move(record));
            }
        }
    }
    return found;
}

// Runs one source on the calling thread with the caller's cancel flag. An empty scrubbed query
// returns nothing rather than an error, and a source error is thrown as SourceFailed.
std::vector<Json> ResearchClient::search_source(std::string_view source, std::string_view query,
                                                std::string_view intervention, int k,
                                                const std::atomic<bool>* cancel) {
    const std::string scrubbed_query = deidentifier_->_sanitize_query(query);
    if (scrubbed_query.empty()) return {};
    const std::string scrubbed_intervention =
        trim(intervention).empty() ? std::string() : deidentifier_->_sanitize_query(intervention);
    SourceResult result = shared_->run(client(), source, scrubbed_query, scrubbed_intervention,
                                       clamp_k(k), cancel);
    if (!result.error.empty()) throw SourceFailed(std::string(source) + ": " + result.error);
    return std::move(result.records);
}

std::vector<Json> ResearchClient::news_search(std::string_view topic, int k) {
    const std::string scrubbed = deidentifier_->_sanitize_query(topic);
    if (scrubbed.empty()) return {};
    // k is passed through unclamped, with no cancel flag; the news throttle spaces these calls.
    return gdelt_news(shared_->fetch(client(), shared_->news, nullptr), shared_->gdelt_base,
                      scrubbed, k)
        .records;
}

std::vector<Json> ResearchClient::news_search_facility(std::string_view treatment,
                                                       std::string_view facility, int k) {
    const std::string scrubbed = deidentifier_->_sanitize_query(treatment);
    const std::string place = clean_facility_name(facility);
    if (scrubbed.empty() || place.empty()) return {};
    // The facility is quoted as a phrase before the treatment; "St. Mary (North)" gives "\"St.
    // Mary North\" " followed by the scrubbed treatment.
    return gdelt_news(shared_->fetch(client(), shared_->news, nullptr), shared_->gdelt_base,
                      "\"" + place + "\" " + scrubbed, k)
        .records;
}

std::int64_t ResearchClient::publication_count(std::string_view treatment,
                                               std::string_view facility) {
    const std::string scrubbed = deidentifier_->_sanitize_query(treatment);
    const std::string place = clean_facility_name(facility);
    // Zero is returned without a request when either the treatment or the place is empty after
    // cleaning.
    if (scrubbed.empty() || place.empty()) return 0;
    // This shares the ncbi throttle with PubMed searches, so both count against the same spacing.
    return pubmed_affiliation_count(shared_->fetch(client(), shared_->ncbi, nullptr),
                                    shared_->pubmed_base, scrubbed, place, shared_->ncbi_email)
        .count;
}

}  // namespace calvadi::research
