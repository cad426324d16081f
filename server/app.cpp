/*
 * Builds the server application. `create_app` applies environment overrides to the config,
 * constructs `App`, then loads the emergency index, the agent components, the docs flag, research
 * and the phrase lexicon before installing the middlewares and every route group. A runtime probe
 * runs on a separate thread while the index loads, and its result is collected only after research
 * has started. `App` creates the alert runtime lazily under a mutex and the model installer
 * exactly once, while `existing_alert_runtime` reads without creating.
 * `resume_alert_subscriptions` re-watches the persisted regions and logs failures instead of
 * throwing.
 */
#include "server/app.h"

#include <filesystem>
#include <future>
#include <system_error>

#include "agent/hardware.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "emergency/corpus_builder.h"
#include "feeds/subscriptions.h"
#include "server/alert_routes.h"
#include "server/card_routes.h"
#include "server/agent_routes.h"
#include "server/core_routes.h"
#include "server/document_route.h"
#include "server/phrase_routes.h"
#include "server/research_routes.h"
#include "server/search_routes.h"
#include "server/settings_routes.h"
#include "server/subscription_routes.h"
#include "server/update_routes.h"
#include "tiles/tile_routes.h"

namespace calvadi::server {
namespace fs = std::filesystem;
namespace {

// Uses the error_code overloads, so a missing or unreadable directory yields false instead of
// throwing; it stops at the first regular file found.
bool any_file_below(const fs::path& dir) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_regular_file(error)) return true;
    }
    return false;
}

emergency::IndexSources index_sources(const config::Config& config) {
    emergency::IndexSources sources;
    sources.corpus_dir = config.paths.emergency_dir;
    sources.facility_dir = config.paths.odbl_dir;
    sources.user_data_dir = config.paths.user_data;
    sources.geo_dir = config.paths.root / "emergency" / "geo";
    sources.configured_model = config.paths.text_embed_onnx;
    sources.install_root = config.paths.root;
    return sources;
}

// When the index file is absent, or its existence cannot be checked, `emergency_index` stays empty
// and start-up continues; `create_agent` later hands that pointer to the tools as it is.
void load_emergency_index(App& app) {
    const fs::path dir = app.config.paths.emergency_dir;
    std::error_code error;
    if (!fs::exists(dir / emergency::CORPUS_INDEX_FILE, error)) {
        log_warning("emergency index not found at " + dir.string());
        return;
    }
    // The same encoder instance goes to the index and is named in the log line by its backend.
    auto encoder =
        std::make_shared<const encoder::TextEncoder>(config::text_embed_onnx(app.config));
    app.emergency_index =
        std::make_shared<emergency::EmergencyIndex>(index_sources(app.config), encoder);
    log_info("emergency index: " + std::to_string(app.emergency_index->size()) +
             " resources (encoder=" + encoder->backend() + ")");
}

// The model backend bound to whatever model is installed (none is loaded yet), the offline
// agent over the tools on the index, and the conversations.
void create_agent(App& app) {
    app.llm = std::make_unique<agent::LlamaCppBackend>(config::hermes_gguf(app.config),
                                                       agent::llama_cpp_settings(app.config));
    app.tools = std::make_unique<agent::ToolDispatcher>(app.emergency_index);
    app.offline_agent = std::make_unique<agent::Agent>(
        *app.llm, *app.tools, std::nullopt, false, agent::agent_limits(app.config.agent));
    app.sessions = std::make_unique<agent::SessionStore>(
        app.config.agent.session_ttl_s,
        static_cast<std::size_t>(std::max<std::int64_t>(app.config.agent.session_max_steps, 1)));
}

// Research left switched on comes back on, components and all; when they cannot be made it
// starts off and says why. Off, nothing research-related is made.
void start_research(App& app) {
    // The persisted setting takes the config's `research.enabled` as its fallback; when it is off,
    // `research()` is never called, so no research component is built.
    if (!config::research_enabled_initial(app.settings, app.config.research.enabled)) return;
    try {
        // `research()` builds the components, and any throw leaves `research_enabled` false, so
        // chat falls back to the offline agent.
        app.research();
        app.research_enabled = true;
    } catch (const std::exception& failure) {
        app.research_enabled = false;
        log_warning(std::string("online research stays OFF at startup: ") + failure.what());
    }
}

// A lexicon that cannot be used leaves an empty store behind it; only an unexpected failure
// leaves none, and start-up goes on either way.
void load_phrase_lexicon(App& app) {
    try {
        app.phrase_lexicon =
            std::make_unique<phrases::PhraseLexicon>(phrases::PhraseLexicon::create(app.config));
        app.phrase_gloss = std::make_unique<phrases::PhraseGloss>(*app.phrase_lexicon);
    } catch (const std::exception& failure) {
        // The gloss was built over `*phrase_lexicon`, so it is reset first, and no gloss is ever
        // left holding a destroyed lexicon.
        app.phrase_gloss.reset();
        app.phrase_lexicon.reset();
        log_warning(std::string("phrase lexicon unavailable: ") + failure.what());
    }
}

void install_middlewares(App& app) {
    app.http.set_pre_routing_handler(
        [&app](const httplib::Request& request, httplib::Response& response) {
            // A refusal from the guard answers the request here, before any route runs; returning
            // false lets routing go on.
            const auto refusal = app.guard.check(request);
            if (!refusal) return false;
            response.status = refusal->status;
            response.set_content(refusal->body, "text/plain");
            // `Retry-After` is sent only for a positive wait, so a refusal without a wait carries
            // no such header.
            if (refusal->retry_after_seconds > 0) {
                response.set_header("Retry-After", std::to_string(refusal->retry_after_seconds));
            }
            return true;
        });
    // A new build's interface must never come from a stale web-view cache.
    app.http.set_post_routing_handler(
        [](const httplib::Request& request, httplib::Response& response) {
            if (request.path.starts_with("/static")) set_no_cache_headers(response);
        });
    // Any exception escaping a route becomes a 500 with a fixed JSON body; the message goes only
    // to the log, and a non-standard exception is logged as "unknown failure".
    app.http.set_exception_handler([](const httplib::Request&, httplib::Response& response,
                                      const std::exception_ptr& failure) {
        std::string what = "unknown failure";
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        log_error("request failed: " + what);
        response.status = 500;
        response.set_content(json::write_compact({{"detail", "internal server error"}}),
                             "application/json");
    });
}

}  // namespace

// The guard is built from `session_token` and `request_bucket`, and `settings` from
// `config.paths`; members initialise in declaration order, so those must be declared before their
// users in `App`.
App::App(config::Config cfg, std::string token, feeds::FeedNetworkPolicy feed_network)
    : config(std::move(cfg)),
      session_token(std::move(token)),
      settings(config.paths.settings),
      request_bucket(static_cast<double>(config.server.rate_burst), config.server.rate_per_sec),
      guard(session_token, request_bucket),
      research_options(server::research_options(config)),
      feed_policy(std::move(feed_network)) {}

// The first caller creates the runtime; the lock keeps concurrent first calls from building two.
alerts::AlertRuntime& App::alert_runtime() {
    std::lock_guard lock(alerts_mutex_);
    if (!alerts_) alerts_ = std::make_unique<alerts::AlertRuntime>(config.alerts);
    return *alerts_;
}

// Read routes use this accessor so that looking never starts the alert subsystem; the result is
// null until `alert_runtime` has been called once.
alerts::AlertRuntime* App::existing_alert_runtime() {
    std::lock_guard lock(alerts_mutex_);
    return alerts_.get();
}

agent::ModelInstaller& App::model_installer() {
    // `call_once` guarantees a single installer even when status and install requests arrive
    // together.
    std::call_once(installer_once_, [this] {
        installer_ = std::make_unique<agent::ModelInstaller>(config);
    });
    return *installer_;
}

std::unique_ptr<App> create_app(config::Config config, std::string session_token) {
    return create_app(std::move(config), std::move(session_token),
                      feeds::FeedNetworkPolicy::strict());
}

std::unique_ptr<App> create_app(config::Config config, std::string session_token,
                                feeds::FeedNetworkPolicy feed_policy) {
    // The environment is applied before `App` copies the config, so every member and the probe see
    // the overridden values.
    config::apply_env(config);
    auto app = std::make_unique<App>(std::move(config), std::move(session_token),
                                     std::move(feed_policy));
    // The model worker's probe is a separate process: it runs while the index loads, and its
    // answer is taken at its place in the start-up order.
    auto runtime_probe = std::async(std::launch::async,
                                    [llm = app->config.llm] { return agent::probe_runtime(llm); });

    load_emergency_index(*app);
    create_agent(*app);
    app->docs_available = any_file_below(app->config.paths.docs_dir);

    start_research(*app);

    // Blocks until the probe finishes, and rethrows here if the probe threw.
    const agent::RuntimeProbe runtime = runtime_probe.get();
    app->gpu_available = runtime.gpu_offload;
    app->llm_runtime_summary = runtime.summary;

    load_phrase_lexicon(*app);

    install_middlewares(*app);
    install_core_routes(*app);
    install_search_routes(*app);
    install_settings_routes(*app);
    install_research_routes(*app);
    install_agent_routes(*app);
    install_document_route(*app);
    install_alert_routes(*app);
    install_subscription_routes(*app);
    install_card_routes(*app);
    install_update_routes(*app);
    install_phrase_routes(*app);
    tiles::install_tile_routes(app->http,
                               {app->config.paths.basemap, app->config.paths.default_basemap});
    return app;
}

// Runs separately from `create_app`, so the caller decides when persisted regions start their
// network watches.
void resume_alert_subscriptions(App& app) {
    try {
        const std::vector<std::string> regions = feeds::Subscriptions(app.settings).alert_regions();
        // With no saved regions it returns before `alert_runtime`, leaving the runtime unmade.
        if (regions.empty()) return;
        alerts::AlertRuntime& runtime = app.alert_runtime();
        std::size_t resumed = 0;
        for (const std::string& region : regions) {
            const json::Json answer = runtime.watch(region);
            // A refused region is logged and skipped; the rest are still watched, and only the
            // accepted ones are counted.
            if (answer.value("ok", false)) {
                ++resumed;
            } else {
                log_warning("alerts: could not resume " + region + " (" +
                            answer.value("error", std::string()) + ")");
            }
        }
        log_info("alerts: resumed " + std::to_string(resumed) + " subscription(s)");
    } catch (const std::exception& failure) {
        log_warning(std::string("alerts: resuming subscriptions failed: ") + failure.what());
    }
}

}  // namespace calvadi::server
