#include "server/settings_routes.h"

#include <array>
#include <optional>
#include <string>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/text.h"
#include "base/validation.h"
#include "server/app.h"
#include "server/json_response.h"

namespace calvadi::server {
namespace {

using json::Json;

// Three small fields; anything much larger is not a settings change.
constexpr std::size_t SETTINGS_BODY_MAX_BYTES = 4096;
constexpr std::array<std::string_view, 5> SUPPORTED_LANGS = {"en", "ja", "zh", "fr", "es"};

bool supported(const std::string& lang) {
    for (const std::string_view known : SUPPORTED_LANGS) {
        if (lang == known) return true;
    }
    return false;
}

Json settings_view(const App& app) {
    const config::SettingsStore::Json saved = app.settings.load();
    const auto lang = saved.find("lang");
    const auto gloss = saved.find("phrase_gloss");
    return Json{
        {"research", app.research_enabled.load()},
        {"lang", lang != saved.end() && lang->is_string() ? lang->get<std::string>() : "en"},
        {"phrase_gloss", gloss != saved.end() && config::json_truthy(*gloss)},
        {"phrase_pairs", app.phrase_lexicon ? app.phrase_lexicon->pairs().size() : 0},
    };
}

// Research on makes the components first: the flag never goes on without them. Off stops the
// runs in flight, so no query leaves once the person has said no.
std::optional<std::string> switch_research(App& app, bool wanted) {
    std::optional<std::string> refusal;
    if (wanted) {
        try {
            app.research();
        } catch (const std::exception& failure) {
            refusal = failure.what();
            wanted = false;
        }
    }
    std::lock_guard lock(app.research_switch_mutex);
    ResearchComponents* made = app.existing_research();
    if (wanted) {
        made->client->resume();
        app.research_enabled = true;
    } else {
        app.research_enabled = false;
        if (made != nullptr) {
            made->client->halt();
            made->orchestrator->cancel_runs();
        }
    }
    app.settings.update([wanted](config::SettingsStore::Json& s) { s["research"] = wanted; });
    log_info(std::string("online research ") + (wanted ? "ENABLED" : "disabled") +
             " via Settings" + (refusal ? " (refused: " + *refusal + ")" : ""));
    return refusal;
}

void post_settings(App& app, const httplib::Request& request, httplib::Response& response) {
    // Nothing asked, nothing changed.
    if (trim(request.body).empty()) return send_json(response, settings_view(app));
    RequestValidator input(request);
    const std::optional<bool> research = input.body_bool("research");
    const std::optional<std::string> lang = input.body_text("lang");
    const std::optional<bool> gloss = input.body_bool("phrase_gloss");
    if (!input.ok()) return input.answer(response);

    if (lang) {
        const std::string wanted = to_lower(trim(*lang));
        if (!supported(wanted)) {
            Json view = settings_view(app);
            view["error"] = "unsupported language: " + wanted;
            return send_json(response, view);
        }
        app.settings.update([&wanted](config::SettingsStore::Json& s) { s["lang"] = wanted; });
    }
    if (gloss) {
        app.settings.update([value = *gloss](config::SettingsStore::Json& s) {
            s["phrase_gloss"] = value;
        });
    }
    std::optional<std::string> refusal;
    if (research) refusal = switch_research(app, *research);

    Json view = settings_view(app);
    if (refusal) view["blocked"] = *refusal;
    send_json(response, view);
}

}  // namespace

void install_settings_routes(App& app) {
    app.http.get("/settings", [&app](const httplib::Request&, httplib::Response& response) {
        send_json(response, settings_view(app));
    });
    app.http.post(
        "/settings",
        [&app](const httplib::Request& request, httplib::Response& response) {
            post_settings(app, request, response);
        },
        SETTINGS_BODY_MAX_BYTES);
}

}  // namespace calvadi::server
