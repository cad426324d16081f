#include "server/agent_routes.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/research_agent.h"
#include "base/log.h"
#include "base/validation.h"
#include "server/app.h"
#include "server/json_response.h"
#include "server/worker_pool.h"

namespace calvadi::server {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Turns that use the model wait for it one at a time; each waiting turn holds a worker thread.
// Beyond this many the turn is answered from the offline tools at once, so chat can never take
// every worker from the other routes.
std::size_t model_turns_max() { return std::max<std::size_t>(1, WorkerPool::machine_size() / 2); }

// One model turn's claim on the bound; empty when the bound is reached.
class ModelTurnSlot {
  public:
    ModelTurnSlot(std::atomic<std::size_t>& running, std::size_t max) : running_(running) {
        held_ = running_.fetch_add(1) < max;
        if (!held_) running_.fetch_sub(1);
    }
    ~ModelTurnSlot() {
        if (held_) running_.fetch_sub(1);
    }
    ModelTurnSlot(const ModelTurnSlot&) = delete;
    ModelTurnSlot& operator=(const ModelTurnSlot&) = delete;
    explicit operator bool() const { return held_; }

  private:
    std::atomic<std::size_t>& running_;
    bool held_;
};

// A required text field of the body; a missing one is a problem unless the body itself or the
// field's type already was one.
std::optional<std::string> required_text(RequestValidator& input, const char* name) {
    const std::size_t problems = input.problems().size();
    auto value = input.body_text(name);
    if (!value && input.problems().size() == problems) input.require("body", name);
    return value;
}

// Earlier turns as the agent reads them: entries that are not objects, or whose content is not
// text, are skipped (the agent itself keeps only user and assistant turns with content).
std::vector<agent::ChatMessage> chat_history(const Json* history) {
    std::vector<agent::ChatMessage> turns;
    if (history == nullptr) return turns;
    for (const Json& entry : *history) {
        if (!entry.is_object()) continue;
        const auto content = entry.find("content");
        if (content == entry.end() || !content->is_string()) continue;
        const auto role = entry.find("role");
        turns.push_back({role != entry.end() && role->is_string() ? role->get<std::string>() : "",
                         content->get<std::string>()});
    }
    return turns;
}

// Points the backend at another model file, or none. The next turn starts a worker on it.
void rebind_model(App& app, std::optional<fs::path> model) {
    try {
        app.llm->rebind(std::move(model));
    } catch (const std::exception& e) {
        log_warning(std::string("could not rebind the LLM backend: ") + e.what());
    }
}

// The research agent while research is on, else the offline agent. The accessor hands back the
// components made when research was switched on; should making them fail here, the turn is
// answered offline rather than not at all.
agent::Agent& chat_agent(App& app) {
    if (!app.research_enabled) return *app.offline_agent;
    try {
        return app.research().agent->agent();
    } catch (const std::exception& e) {
        log_warning(std::string("chat stays offline: research components are not available: ") +
                    e.what());
        return *app.offline_agent;
    }
}

void chat(App& app, std::atomic<std::size_t>& model_turns, const httplib::Request& request,
          httplib::Response& response) {
    RequestValidator input(request);
    const auto message = required_text(input, "message");
    const Json* history = input.body_field("history");
    if (history != nullptr && !history->is_array()) {
        input.add_problem("body", "history", "value is not a valid list", "type_error.list");
    }
    const auto session_id = input.body_text("session_id");
    if (!input.ok()) return input.answer(response);

    agent::Agent& agent = chat_agent(app);
    if (!agent.available()) return send_json(response, agent.respond(*message));
    const ModelTurnSlot slot(model_turns, model_turns_max());
    if (!slot) return send_json(response, agent.respond_offline(*message, "model_busy"));
    send_json(response, agent.respond(*message, chat_history(history),
                                      app.sessions->get(session_id.value_or(""))));
}

void reset_session(App& app, const httplib::Request& request, httplib::Response& response) {
    RequestValidator input(request);
    const auto session_id = input.body_text("session_id");
    if (!input.ok()) return input.answer(response);
    send_json(response,
              Json{{"ok", true}, {"turns_cleared", app.sessions->reset(session_id.value_or(""))}});
}

Json agent_status(App& app) {
    Json status = app.model_installer().status();
    status["active"] = app.offline_agent->available();
    status["warm"] = app.llm->warm();
    return status;
}

Json start_install(App& app) {
    agent::ModelInstaller& installer = app.model_installer();
    const Json status = installer.status();
    if (status["installed"].get<bool>()) {
        Json already{{"already", true}};
        already.update(status);
        return already;
    }
    return installer.start([&app](const fs::path& model) { rebind_model(app, model); });
}

Json remove_model(App& app) {
    Json removal = app.model_installer().remove();
    rebind_model(app, config::hermes_gguf(app.config));
    return removal;
}

}  // namespace

void install_agent_routes(App& app) {
    auto model_turns = std::make_shared<std::atomic<std::size_t>>(0);
    app.http.post(
        "/agent",
        [&app, model_turns](const httplib::Request& request, httplib::Response& response) {
            chat(app, *model_turns, request, response);
        },
        AGENT_BODY_MAX_BYTES);
    app.http.post(
        "/session/reset",
        [&app](const httplib::Request& request, httplib::Response& response) {
            reset_session(app, request, response);
        },
        AGENT_BODY_MAX_BYTES);
    app.http.get("/agent/status", [&app](const httplib::Request&, httplib::Response& response) {
        send_json(response, agent_status(app));
    });
    app.http.post(
        "/agent/install",
        [&app](const httplib::Request&, httplib::Response& response) {
            send_json(response, start_install(app));
        },
        AGENT_BODY_MAX_BYTES);
    app.http.del("/agent/install", [&app](const httplib::Request&, httplib::Response& response) {
        send_json(response, app.model_installer().cancel());
    });
    app.http.del("/agent/model", [&app](const httplib::Request&, httplib::Response& response) {
        send_json(response, remove_model(app));
    });
}

}  // namespace calvadi::server
