#include "server/phrase_routes.h"

#include <map>
#include <optional>
#include <string>

#include "base/text.h"
#include "base/validation.h"
#include "phrases/phrase_gloss.h"
#include "server/app.h"
#include "server/json_response.h"

namespace calvadi::server {
namespace {

using json::Json;

// An article is a few kilobytes; half a megabyte of text is not one.
constexpr std::size_t GLOSS_TEXT_MAX_BYTES = 512 * 1024;
// JSON may spell each byte of the text as a six-character escape: the body limit leaves room
// for that, so an over-long text is answered 422 with a reason rather than cut off at the door.
constexpr std::size_t GLOSS_BODY_MAX_BYTES = 6 * GLOSS_TEXT_MAX_BYTES + 64 * 1024;

bool lexicon_available(const App& app) {
    return app.phrase_lexicon != nullptr && app.phrase_lexicon->available();
}

bool gloss_available(const App& app) {
    return lexicon_available(app) && app.phrase_gloss != nullptr;
}

std::string saved_text(const config::SettingsStore::Json& saved, const char* key) {
    const auto found = saved.find(key);
    return found != saved.end() && found->is_string() ? std::string(trim(found->get<std::string>()))
                                                      : std::string();
}

// Reviewed pairs with a target, per target language: the languages the page may offer.
Json reviewed_languages(const App& app) {
    std::map<std::string, std::size_t> counts;
    if (lexicon_available(app)) {
        for (const phrases::PhrasePair& pair : app.phrase_lexicon->pairs()) {
            if (pair.reviewed() && !pair.target_text.empty()) ++counts[pair.target_lang];
        }
    }
    Json languages = Json::object();
    for (const auto& [lang, count] : counts) languages[lang] = count;
    return languages;
}

Json phrase_status(const App& app) {
    const config::SettingsStore::Json saved = app.settings.load();
    const auto gloss = saved.find("phrase_gloss");
    return Json{
        {"available", lexicon_available(app)},
        {"pairs", app.phrase_lexicon ? app.phrase_lexicon->pairs().size() : 0},
        {"gloss", gloss != saved.end() && config::json_truthy(*gloss)},
        {"languages", reviewed_languages(app)},
    };
}

void post_gloss(const App& app, const httplib::Request& request, httplib::Response& response) {
    RequestValidator input(request);
    const std::string text = input.body_text("text").value_or("");
    const std::string parent_id = input.body_text("parent_id").value_or("");
    const std::string parent_doc = input.body_text("parent_doc").value_or("");
    const std::optional<std::string> asked_lang = input.body_text("target_lang");
    const bool allow_draft = input.body_bool("allow_draft").value_or(false);
    if (text.size() > GLOSS_TEXT_MAX_BYTES) {
        input.add_problem("body", "text", "text is longer than 512 KiB", "value_error.too_long");
    }
    if (!input.ok()) return input.answer(response);

    if (!gloss_available(app)) {
        return send_json(response, Json{{"text", text},
                                        {"applied", Json::array()},
                                        {"available", false},
                                        {"disclaimer", ""},
                                        {"mode", "none"}});
    }
    std::string lang = trim(asked_lang.value_or("")).empty() ? "" : *asked_lang;
    if (lang.empty()) lang = saved_text(app.settings.load(), "lang");
    if (lang.empty()) lang = "ja";
    lang = to_lower(trim(lang));
    if (lang == "en") {
        return send_json(response, Json{{"text", text},
                                        {"applied", Json::array()},
                                        {"available", true},
                                        {"disclaimer", ""},
                                        {"mode", "passthrough"},
                                        {"source_text", text}});
    }
    send_json(response, phrases::to_json(app.phrase_gloss->gloss(text, parent_id, parent_doc, lang,
                                                                 allow_draft)));
}

}  // namespace

void install_phrase_routes(App& app) {
    app.http.get("/phrases/status", [&app](const httplib::Request&, httplib::Response& response) {
        send_json(response, phrase_status(app));
    });
    app.http.post(
        "/phrases/gloss",
        [&app](const httplib::Request& request, httplib::Response& response) {
            post_gloss(app, request, response);
        },
        GLOSS_BODY_MAX_BYTES);
}

}  // namespace calvadi::server
