// Every path and environment setting of the program, resolved once at start.
//
// Nothing depends on the working directory: paths hang off the application root (the source
// tree in a source run, the installed data folder in a packaged build) or the user data folder.
// An explicit environment setting wins over every computed default; for data that can arrive
// after installation, the user data copy wins over the installed one.
//
//   Config config = load_config(Environment::from_process(), locate_application());
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/environment.h"

namespace calvadi::config {

namespace fs = std::filesystem;

enum class OsFamily { windows, macos, other };

// Where the program's installed files live and how it was started.
struct Location {
    fs::path root;          // holds models/, data/ and web/
    bool packaged = false;  // an installed bundle rather than a source tree
};

struct Paths {
    fs::path root;
    fs::path user_data;
    fs::path models_dir;
    fs::path text_embed_onnx;
    fs::path tokenizer_dir;
    fs::path hermes_dir;
    fs::path emergency_dir;
    fs::path odbl_dir;
    fs::path docs_dir;
    fs::path web_dir;
    fs::path basemap;          // the street archive the user installs
    fs::path default_basemap;  // the US basemap built with the program, shown underneath
    fs::path agent_trace;
    fs::path research_audit;
    fs::path settings;
    std::optional<fs::path> knowledge_dir;  // extra knowledge-pack root, searched first
    std::optional<fs::path> phrase_dir;     // extra phrase lexicon folder, searched first
    std::optional<fs::path> hermes_gguf;    // last-resort model file
};

struct ServerSettings {
    std::optional<std::string> api_token;  // fixed session token, trimmed
    std::int64_t rate_burst = 240;
    double rate_per_sec = 60;
};

struct LlmSettings {
    std::string hermes_url;
    std::int64_t ctx = 8192;
    double load_timeout_s = 180;
    double gen_timeout_s = 180;
    double accept_timeout_s = 60;
    std::optional<std::int64_t> n_gpu_layers;  // unset: chosen automatically
    std::optional<std::int64_t> n_threads;
    std::int64_t onnx_threads = 0;  // 0 leaves the embedding runtime's default
};

struct AgentSettings {
    std::int64_t steps = 4;
    std::int64_t max_parts = 4;
    std::int64_t gap_close = 1;
    double session_ttl_s = 3600;
    std::int64_t session_max_steps = 40;
    bool trace = false;
    bool monitor = false;
};

struct ResearchSettings {
    bool enabled = false;  // default when settings.json has no "research" key
    std::string ncbi_email;
    double timeout_s = 8;
    std::string pubmed_base;
    std::string europepmc_base;
    std::string ctgov_base;
    std::string gdelt_base;
    std::int64_t workers = 6;
    std::int64_t retries = 1;
    double backoff_s = 0.4;
    double ttl_ms = 15000;
    double deadline_s = 25;
    bool hospitals = true;
    std::int64_t hosp_treatments = 3;
    std::int64_t hosp_per_tx = 5;
    double hosp_deadline_s = 40;
    double gdelt_interval_s = 5.0;
    bool deid_ner_enabled = true;
    std::string deid_model;
};

struct AlertSettings {
    std::string base_url;
    bool allow_http = false;
    std::int64_t max_regions = 12;
    std::int64_t history = 200;
    std::string transport = "poll";
    double poll_s = 60;
    std::string pubkey_hex;  // ALERT_PUBKEY_HEX: the trust root of the signature chain
};

struct UpdateSettings {
    std::string app_version;  // APP_VERSION
    std::string releases_url;
    bool allow_http = false;
};

struct Config {
    bool packaged = false;
    Paths paths;
    std::optional<std::string> basemap_url;  // fixed source archive for area downloads
    ServerSettings server;
    LlmSettings llm;
    AgentSettings agent;
    ResearchSettings research;
    AlertSettings alerts;
    UpdateSettings updates;
};

// The user data folder: CALVADI_DATA_DIR, else the per-OS base plus "Calvadi". Not created here.
fs::path user_data_dir(const Environment& env, OsFamily os);

// Resolves everything; throws ConfigError when a setting is malformed.
Config load_config(const Environment& env, const Location& location, OsFamily os = OsFamily::other);

// Knowledge-pack roots that exist now, each once, in search order.
std::vector<fs::path> knowledge_dirs(const Config& config);

// The embedding model file when it exists.
std::optional<fs::path> text_embed_onnx(const Config& config);

// The language-model file to load: the first *.gguf by name in USER_DATA/hermes, then in
// HERMES_DIR; only when neither has one, CALVADI_HERMES_GGUF if that file exists.
std::optional<fs::path> hermes_gguf(const Config& config);

// Points the process's CALVADI_TOKENIZER_DIR at the resolved tokenizer folder when it exists,
// overwriting an inherited value: a stale one from an old shell would give meaningless
// embeddings with no error.
void apply_env(const Config& config);

}  // namespace calvadi::config
