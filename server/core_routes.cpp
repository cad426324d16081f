#include "server/core_routes.h"

#include <sodium.h>

#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/json_writer.h"
#include "server/app.h"
#include "server/json_response.h"
#include "server/file_response.h"

namespace calvadi::server {
namespace fs = std::filesystem;
using json::Json;
namespace {

// The statement inside the script element that hands the page its session token.
std::string token_script_text(std::string_view session_token) {
    std::string text = "window.__CALVADI_TOKEN__=";
    json::append_string(text, session_token);
    text += ";";
    return text;
}

// The page loads, connects to and frames nothing but this server: an injected link or script
// cannot reach the network or run. The one inline script, the token statement, is allowed by
// its SHA-256 digest; map tiles, the map worker and the CPR coach's spoken steps are served here
// too.
std::string content_security_policy(std::string_view token_script) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token_script.data()),
                       token_script.size());
    constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
    std::string hash(sodium_base64_ENCODED_LEN(sizeof digest, variant), '\0');
    sodium_bin2base64(hash.data(), hash.size(), digest, sizeof digest, variant);
    hash.resize(hash.find('\0'));
    return "default-src 'none'; script-src 'self' 'sha256-" + hash +
           "'; style-src 'self'; img-src 'self' data:; media-src 'self'; connect-src 'self'; "
           "worker-src 'self'; "
           "frame-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

void index_page(const App& app, httplib::Response& response) {
    const auto page = read_file(app.config.paths.web_dir / "index.html");
    if (!page) {
        response.status = 500;
        response.set_content("<h1>Calvadi</h1><p>web/ not found</p>", "text/html; charset=utf-8");
        return;
    }
    response.set_content(embed_token(*page, app.session_token), "text/html; charset=utf-8");
    response.set_header("Content-Security-Policy",
                        content_security_policy(token_script_text(app.session_token)));
    set_no_cache_headers(response);
}

// The status strip shows only the first few container errors.
constexpr std::size_t SHOWN_CONTAINER_ERRORS = 5;

std::size_t record_count(const App& app) {
    return app.emergency_index ? app.emergency_index->size() : 0;
}

Json container_errors(const App& app) {
    Json errors = Json::array();
    if (!app.emergency_index) return errors;
    for (const std::string& error : app.emergency_index->container_errors()) {
        if (errors.size() == SHOWN_CONTAINER_ERRORS) break;
        errors.push_back(error);
    }
    return errors;
}

// Whether research could be switched on as far as the scrub goes: the operator opted out of
// the recogniser, or its pack is present. Reads a manifest at most; never loads a pack.
bool deid_installed(const App& app) {
    const research::DeidOptions& options = app.research_options.deid;
    return !options.ner_enabled || research::Deidentifier(options).installed();
}

Json health(const App& app) {
    const auto settings = app.settings.load();
    const auto gloss = settings.find("phrase_gloss");
    const auto* index = app.emergency_index.get();
    return Json{
        {"status", "ok"},
        {"version", app.config.updates.app_version},
        {"emergency", index != nullptr},
        {"resources", record_count(app)},
        {"agent", app.llm->available()},
        {"agent_warm", app.llm->warm()},
        {"research", app.research_enabled.load()},
        {"deid_installed", deid_installed(app)},
        {"docs_available", app.docs_available},
        {"knowledge_docs", app.knowledge_doc_count},
        {"gpu", app.gpu_available},
        {"corpus_unverified", index != nullptr && index->corpus_unverified()},
        {"containers_degraded", index != nullptr && index->containers_degraded()},
        {"container_errors", container_errors(app)},
        {"corpus_encoder_mismatch", index != nullptr && index->corpus_encoder_mismatch()},
        {"phrase_pairs", app.phrase_lexicon ? app.phrase_lexicon->pairs().size() : 0},
        {"phrase_gloss", gloss != settings.end() && config::json_truthy(*gloss)},
    };
}

Json emergency_status(const App& app) {
    return Json{{"available", app.emergency_index != nullptr},
                {"resources", record_count(app)},
                {"agent", app.offline_agent->available()},
                {"research", app.research_enabled.load()}};
}

}  // namespace

void set_no_cache_headers(httplib::Response& response) {
    response.set_header("Cache-Control", "no-cache, no-store, must-revalidate");
    response.set_header("Pragma", "no-cache");
    response.set_header("Expires", "0");
}

std::string embed_token(std::string_view page, std::string_view session_token) {
    const std::string script = "<script>" + token_script_text(session_token) + "</script>";
    std::string out(page);
    const auto head_end = out.find("</head>");
    out.insert(head_end == std::string::npos ? 0 : head_end, script);
    return out;
}

void install_core_routes(App& app) {
    // Each of these answers from memory or one small file read, so it runs on the event loop.
    constexpr auto on_loop = HttpServer::Runs::on_event_loop;
    app.http.get(
        "/",
        [&app](const httplib::Request&, httplib::Response& response) { index_page(app, response); },
        on_loop);
    app.http.get(
        "/favicon.ico",
        [&app](const httplib::Request&, httplib::Response& response) {
            if (!send_file(app.config.paths.web_dir / "favicon.ico", "image/x-icon", response)) {
                response.status = 404;
                response.set_content("not found", "text/plain");
            }
        },
        on_loop);
    std::error_code error;
    if (fs::is_directory(app.config.paths.web_dir, error)) {
        app.http.get(R"(/static/(.+))",
                     [&app](const httplib::Request& request, httplib::Response& response) {
                         send_file_below(app.config.paths.web_dir, request.matches[1].str(),
                                         response);
                     },
                     on_loop);
    }
    app.http.get(
        "/health",
        [&app](const httplib::Request&, httplib::Response& response) {
            send_json(response, health(app));
        },
        on_loop);
    app.http.get(
        "/emergency/status",
        [&app](const httplib::Request&, httplib::Response& response) {
            send_json(response, emergency_status(app));
        },
        on_loop);
}

}  // namespace calvadi::server
