// The server application: everything the HTTP API serves from, built once per process.
//
// `create_app` runs the start-up order: settings applied, the emergency index, the agent
// components, the documents probe, knowledge packs, research, the GPU probe, the phrase
// lexicon, then the middlewares and routes. Optional components that are missing or fail are
// logged and reported off; start-up goes on without them.
//
//   auto app = create_app(config, make_session_token(config.server.api_token));
//   if (app->http.bind_to_port("127.0.0.1", port)) {
//       resume_alert_subscriptions(*app);
//       app->http.listen_after_bind();   // blocks until app->http.stop()
//   }
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "agent/agent.h"
#include "agent/conversation_memory.h"
#include "agent/llama_cpp_backend.h"
#include "agent/model_install.h"
#include "agent/tools/tool_dispatcher.h"
#include "alerts/alert_runtime.h"
#include "config/config.h"
#include "config/settings.h"
#include "emergency/emergency_index.h"
#include "feeds/feed_reader.h"
#include "phrases/phrase_gloss.h"
#include "phrases/phrase_lexicon.h"
#include "server/http_server.h"
#include "server/rate_bucket.h"
#include "server/request_guard.h"
#include "server/research_access.h"

namespace calvadi::server {

struct App {
    App(config::Config cfg, std::string token, feeds::FeedNetworkPolicy feed_network);

    const config::Config config;
    const std::string session_token;
    config::SettingsStore settings;
    RateBucket request_bucket;
    RequestGuard guard;

    // Absent when no corpus was found; read-only once start-up is over.
    std::shared_ptr<emergency::EmergencyIndex> emergency_index;
    bool docs_available = false;
    // The start-up probe of the model runtime; the launcher's banner shows it.
    bool gpu_available = false;
    std::string llm_runtime_summary = "llm runtime: unknown";
    std::size_t knowledge_doc_count = 0;
    // The phrase lexicon glossing is served from; absent when it could not be loaded at all (an
    // empty store when no usable lexicon was found). Read-only once start-up is over.
    std::unique_ptr<phrases::PhraseLexicon> phrase_lexicon;
    // The gloss operation over that lexicon; absent with it.
    std::unique_ptr<phrases::PhraseGloss> phrase_gloss;
    // Written by start-up and the settings route, read by others; on only once the research
    // components exist.
    std::atomic<bool> research_enabled{false};
    // What the research components are made with; read once, by their first creation.
    ResearchOptions research_options;

    // The assistant. The backend loads no model until the first turn; the agent answers from
    // the offline tools whatever the model does.
    std::unique_ptr<agent::LlamaCppBackend> llm;
    std::unique_ptr<agent::ToolDispatcher> tools;
    std::unique_ptr<agent::Agent> offline_agent;
    std::unique_ptr<agent::SessionStore> sessions;

    // The model download, made when a model route is first called: a process that never asked
    // for the model never has a downloader.
    agent::ModelInstaller& model_installer();

    // The alert receivers, made by the first request that needs them (or at start when regions
    // were persisted) and kept until the process ends; racing first requests make one.
    alerts::AlertRuntime& alert_runtime();
    // The runtime when it has been made, else null; never makes it, so read routes stay offline.
    alerts::AlertRuntime* existing_alert_runtime();

    // The research components, made by the first call (at start when research was left on, or
    // by the switch) and kept until the process ends; racing first calls make one set. All or
    // nothing: a failure (the de-identifier's refusal, for one) throws and leaves none, so the
    // next call tries again from the start.
    ResearchComponents& research();
    // The components when they have been made, else null; never makes them.
    ResearchComponents* existing_research();
    // Held by a research switch from start to end, so the flag and the client's halt always
    // agree when switches race.
    std::mutex research_switch_mutex;

    // Where subscribed feeds may be fetched from: always the strict guard in the program.
    const feeds::FeedNetworkPolicy feed_policy;

    HttpServer http;

  private:
    std::once_flag installer_once_;
    std::unique_ptr<agent::ModelInstaller> installer_;  // its completion rebinds `llm`
    std::mutex alerts_mutex_;
    std::unique_ptr<alerts::AlertRuntime> alerts_;
    std::mutex research_mutex_;
    std::unique_ptr<ResearchComponents> research_;
};

std::unique_ptr<App> create_app(config::Config config, std::string session_token);
// The same start-up with another feed network policy, for a test program whose feeds live on a
// loopback stand-in; nothing in the program itself calls it.
std::unique_ptr<App> create_app(config::Config config, std::string session_token,
                                feeds::FeedNetworkPolicy feed_policy);

// Watches again the alert regions persisted by earlier runs. Run once the command line is
// understood and the port is bound, so a mistyped command or a busy port opens no connection;
// it only starts the receivers' threads and never waits on the network. Never throws.
void resume_alert_subscriptions(App& app);

}  // namespace calvadi::server
