#include "config/config.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>

#include "base/text.h"
#include "config/build_settings.h"

namespace calvadi::config {
namespace {

const char* const CORPUS_CONTAINER_NAMES[] = {"memory_free", "memory"};
constexpr const char* INDEX_FILE = "emergency_index.bin";

bool path_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

bool is_dir(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

fs::path path_or(const Environment& env, const std::string& name, const fs::path& fallback) {
    const auto value = env.text(name);
    return value ? fs::path(*value) : fallback;
}

std::optional<fs::path> optional_path(const Environment& env, const std::string& name) {
    const auto value = env.text(name);
    if (!value) return std::nullopt;
    return fs::path(*value);
}

fs::path home_dir(const Environment& env, OsFamily os) {
    const auto home = env.text(os == OsFamily::windows ? "USERPROFILE" : "HOME");
    return home ? fs::path(*home) : fs::path();
}

// Container name order comes before location order: memory_free anywhere beats memory.
fs::path find_emergency_dir(const fs::path& user_data, const fs::path& root) {
    for (const char* name : CORPUS_CONTAINER_NAMES) {
        for (const fs::path& base : {user_data / "emergency", root / "data" / "emergency"}) {
            if (path_exists(base / name / INDEX_FILE)) return base / name;
        }
    }
    return root / "data" / "emergency" / "memory";
}

std::string trimmed_text(const Environment& env, const std::string& name,
                         const std::string& fallback) {
    const auto value = env.text(name);
    if (!value) return fallback;
    const std::string_view t = trim(*value);
    return t.empty() ? fallback : std::string(t);
}

bool is_hex_key(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](unsigned char c) { return std::isxdigit(c) != 0; });
}

Paths resolve_paths(const Environment& env, const Location& location, OsFamily os) {
    Paths p;
    p.root = location.root;
    p.user_data = user_data_dir(env, os);
    p.models_dir = path_or(env, "CALVADI_MODELS_DIR", p.root / "models");
    p.text_embed_onnx = path_or(env, "CALVADI_TEXT_ONNX", p.models_dir / "nomic" / "model.onnx");
    p.tokenizer_dir = path_or(env, "CALVADI_TOKENIZER_DIR", p.models_dir / "nomic");
    p.hermes_dir = path_or(env, "CALVADI_HERMES_DIR", p.models_dir / "hermes");
    p.emergency_dir =
        path_or(env, "CALVADI_EMERGENCY_DIR", find_emergency_dir(p.user_data, p.root));
    const fs::path user_odbl = p.user_data / "emergency" / "odbl";
    p.odbl_dir = path_or(
        env, "CALVADI_ODBL_DIR",
        path_exists(user_odbl / INDEX_FILE) ? user_odbl : p.root / "data" / "emergency" / "odbl");
    p.docs_dir = path_or(env, "CALVADI_DOCS_DIR", p.root / "data" / "emergency" / "docs");
    p.web_dir = p.root / "web";
    p.basemap = path_or(env, "CALVADI_BASEMAP", p.user_data / "basemap.pmtiles");
    p.default_basemap =
        path_or(env, "CALVADI_DEFAULT_BASEMAP", p.root / "data" / "basemap" / "us_default.pmtiles");
    p.agent_trace = path_or(env, "CALVADI_AGENT_TRACE_PATH", p.user_data / "agent_trace.jsonl");
    p.research_audit = path_or(env, "CALVADI_RESEARCH_AUDIT", p.user_data / "research_audit.jsonl");
    p.settings = p.user_data / "settings.json";
    p.knowledge_dir = optional_path(env, "CALVADI_KNOWLEDGE_DIR");
    p.phrase_dir = optional_path(env, "CALVADI_PHRASE_DIR");
    p.hermes_gguf = optional_path(env, "CALVADI_HERMES_GGUF");
    return p;
}

ResearchSettings resolve_research(const Environment& env) {
    ResearchSettings r;
    r.enabled = env.flag("CALVADI_RESEARCH", false);
    r.ncbi_email = env.text("CALVADI_NCBI_EMAIL").value_or("");
    r.timeout_s = env.decimal("CALVADI_RESEARCH_TIMEOUT", 8);
    r.pubmed_base =
        env.text("CALVADI_PUBMED_BASE").value_or("https://eutils.ncbi.nlm.nih.gov/entrez/eutils");
    r.europepmc_base = env.text("CALVADI_EUROPEPMC_BASE")
                           .value_or("https://www.ebi.ac.uk/europepmc/webservices/rest");
    r.ctgov_base = env.text("CALVADI_CTGOV_BASE").value_or("https://clinicaltrials.gov/api/v2");
    r.gdelt_base =
        env.text("CALVADI_GDELT_BASE").value_or("https://api.gdeltproject.org/api/v2/doc/doc");
    r.workers = env.whole("CALVADI_RESEARCH_WORKERS", 6);
    r.retries = env.whole("CALVADI_RESEARCH_RETRIES", 1);
    r.backoff_s = env.decimal("CALVADI_RESEARCH_BACKOFF", 0.4);
    r.ttl_ms = env.decimal("CALVADI_RESEARCH_TTL_MS", 15000);
    r.deadline_s = env.decimal("CALVADI_RESEARCH_DEADLINE", 25);
    r.hospitals = env.flag("CALVADI_RESEARCH_HOSPITALS", true);
    r.hosp_treatments = env.whole("CALVADI_RESEARCH_HOSP_TREATMENTS", 3);
    r.hosp_per_tx = env.whole("CALVADI_RESEARCH_HOSP_PER_TX", 5);
    r.hosp_deadline_s = env.decimal("CALVADI_RESEARCH_HOSP_DEADLINE", 40);
    r.gdelt_interval_s = env.decimal("CALVADI_GDELT_INTERVAL", 5.0);
    r.deid_ner_enabled = env.flag("CALVADI_DEID_NER", true);
    r.deid_model = env.text("CALVADI_DEID_MODEL").value_or("");
    return r;
}

AlertSettings resolve_alerts(const Environment& env, bool packaged) {
    AlertSettings a;
    a.base_url = env.text("CALVADI_ALERT_BASE").value_or(CALVADI_BUILTIN_ALERT_BASE);
    a.allow_http = env.flag("CALVADI_ALERT_ALLOW_HTTP", false);
    a.max_regions = env.whole("CALVADI_ALERT_MAX_REGIONS", 12);
    a.history = env.whole("CALVADI_ALERT_HISTORY", 200);
    a.transport = to_lower(trim(env.text("CALVADI_ALERT_TRANSPORT").value_or("poll")));
    a.poll_s = env.decimal("CALVADI_ALERT_POLL_S", 60);
    // A packaged build always trusts its built-in key; only a source run may swap it.
    a.pubkey_hex = CALVADI_BUILTIN_ALERT_PUBKEY_HEX;
    if (!packaged) {
        if (const auto key = env.text("CALVADI_ALERT_PUBKEY")) {
            const std::string hex(trim(*key));
            if (!is_hex_key(hex)) {
                throw ConfigError("CALVADI_ALERT_PUBKEY must be 64 hexadecimal characters");
            }
            a.pubkey_hex = to_lower(hex);
        }
    }
    return a;
}

}  // namespace

fs::path user_data_dir(const Environment& env, OsFamily os) {
    if (const auto dir = env.text("CALVADI_DATA_DIR")) return fs::path(*dir);
    const fs::path home = home_dir(env, os);
    switch (os) {
        case OsFamily::windows:
            return path_or(env, "LOCALAPPDATA", home / "AppData" / "Local") / "Calvadi";
        case OsFamily::macos: return home / "Library" / "Application Support" / "Calvadi";
        case OsFamily::other: break;
    }
    return path_or(env, "XDG_DATA_HOME", home / ".local" / "share") / "Calvadi";
}

Config load_config(const Environment& env, const Location& location, OsFamily os) {
    Config c;
    c.packaged = location.packaged;
    c.paths = resolve_paths(env, location, os);
    c.basemap_url = env.text("CALVADI_BASEMAP_URL");

    if (const auto token = env.text("CALVADI_API_TOKEN")) {
        const std::string_view t = trim(*token);
        if (!t.empty()) c.server.api_token = std::string(t);
    }
    c.server.rate_burst = env.whole("CALVADI_RATE_BURST", 240);
    c.server.rate_per_sec = env.decimal("CALVADI_RATE_PER_SEC", 60);

    c.llm.hermes_url = trimmed_text(env, "CALVADI_HERMES_URL", CALVADI_BUILTIN_HERMES_URL);
    c.llm.ctx = env.whole("CALVADI_LLM_CTX", 8192);
    c.llm.load_timeout_s = env.decimal("CALVADI_LLM_LOAD_TIMEOUT", 180);
    c.llm.gen_timeout_s = env.decimal("CALVADI_LLM_GEN_TIMEOUT", 180);
    c.llm.accept_timeout_s = env.decimal("CALVADI_LLM_ACCEPT_TIMEOUT", 60);
    // Host tuning only: a bad value falls back to the automatic choice instead of stopping
    // start-up.
    c.llm.n_gpu_layers = env.lenient_whole("CALVADI_N_GPU_LAYERS");
    c.llm.n_threads = env.lenient_whole("CALVADI_N_THREADS");
    c.llm.onnx_threads = env.whole("PELLIX_ONNX_THREADS", 0);

    c.agent.steps = env.whole("CALVADI_AGENT_STEPS", 4);
    c.agent.max_parts = env.whole("CALVADI_AGENT_MAX_PARTS", 4);
    c.agent.gap_close = env.whole("CALVADI_AGENT_GAP_CLOSE", 1);
    c.agent.session_ttl_s = env.decimal("CALVADI_AGENT_SESSION_TTL", 3600);
    c.agent.session_max_steps = env.whole("CALVADI_AGENT_SESSION_MAX_STEPS", 40);
    c.agent.trace = env.flag("CALVADI_AGENT_TRACE", false);
    c.agent.monitor = env.flag("CALVADI_AGENT_MONITOR", false);

    c.research = resolve_research(env);
    c.alerts = resolve_alerts(env, location.packaged);

    c.updates.app_version = CALVADI_BUILTIN_VERSION;
    if (!location.packaged)
        c.updates.app_version = trimmed_text(env, "CALVADI_VERSION", CALVADI_BUILTIN_VERSION);
    c.updates.releases_url =
        env.text("CALVADI_RELEASES_URL").value_or(CALVADI_BUILTIN_RELEASES_URL);
    c.updates.allow_http = env.flag("CALVADI_UPDATE_ALLOW_HTTP", false);
    return c;
}

std::vector<fs::path> knowledge_dirs(const Config& config) {
    std::vector<fs::path> candidates;
    if (config.paths.knowledge_dir) candidates.push_back(*config.paths.knowledge_dir);
    candidates.push_back(config.paths.user_data / "knowledge");
    candidates.push_back(config.paths.root / "data" / "knowledge");

    std::vector<fs::path> roots;
    for (const fs::path& dir : candidates) {
        if (!is_dir(dir)) continue;
        const bool seen = std::any_of(roots.begin(), roots.end(), [&](const fs::path& r) {
            return r.native() == dir.native();
        });
        if (!seen) roots.push_back(dir);
    }
    return roots;
}

std::optional<fs::path> text_embed_onnx(const Config& config) {
    if (path_exists(config.paths.text_embed_onnx)) return config.paths.text_embed_onnx;
    return std::nullopt;
}

std::optional<fs::path> hermes_gguf(const Config& config) {
    for (const fs::path& dir : {config.paths.user_data / "hermes", config.paths.hermes_dir}) {
        if (!is_dir(dir)) continue;
        std::vector<fs::path> models;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(dir, error)) {
            if (entry.path().extension() == ".gguf" && entry.is_regular_file(error)) {
                models.push_back(entry.path());
            }
        }
        if (!models.empty()) {
            return *std::min_element(models.begin(), models.end(),
                                     [](const fs::path& a, const fs::path& b) {
                                         return a.filename().native() < b.filename().native();
                                     });
        }
    }
    const auto& fallback = config.paths.hermes_gguf;
    if (fallback && path_exists(*fallback)) return fallback;
    return std::nullopt;
}

void apply_env(const Config& config) {
    if (path_exists(config.paths.tokenizer_dir)) {
        ::setenv("CALVADI_TOKENIZER_DIR", config.paths.tokenizer_dir.c_str(), 1);
    }
}

}  // namespace calvadi::config
