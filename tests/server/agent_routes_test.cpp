// The chat, conversation and model routes over real HTTP: a real application on loopback, the
// scripted model worker in place of llama.cpp, and the model-hub stand-in for the download.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "server/agent_routes.h"
#include "server/worker_pool.h"
#include "support/range_server/range_server.h"
#include "support/running_app.h"
#include "support/test_support.h"

namespace calvadi::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using testing::RunningApp;
using testing::ScopedEnv;
using testing::TempDir;

// The emergency corpus in the source tree. start() adds it with emplace, so a caller that passes
// its own CALVADI_EMERGENCY_DIR keeps that value.
const fs::path DEFAULT_CORPUS = fs::path(CALVADI_SOURCE_DIR) / "data/emergency/memory";
constexpr const char* TOKEN = "tok";
// The one question every turn in these tests asks. The offline library answers it with
// treatment_lookup, and its answer mentions 911.
constexpr const char* BURN = "how do I treat a burn";

// A script whose every reply is a grounded answer naming its model and worker, so a test can
// tell which model and which worker (if any) answered.
std::string answering_script(const std::string& model = "installed") {
    // An empty match makes this reply answer every prompt. The tests later read a worker's process
    // id out of the answer with pid_in, and the model name tells a downloaded or shipped model
    // apart from an installed one.
    return json{{"match", ""},
                {"reply", "Cool the burn under cool running water for 20 minutes (" + model +
                              " model, pid={pid})."}}
               .dump() +
           "\n";
}

using testing::pid_in;
using testing::process_state;

// Waits until `pid` has ended; a zombie counts unless `collected` is asked for too.
bool process_ended(pid_t pid, bool collected = false) {
    // A state of '\0' means no such process remains. 'Z' means the process died but has not been
    // reaped. Right after a SIGKILL the server may still hold the zombie, which counts as ended
    // unless `collected` demands that it be reaped as well.
    return testing::eventually([&] {
        const char state = process_state(pid);
        return state == '\0' || (state == 'Z' && !collected);
    });
}

// An application over the default corpus whose data folder is `dir`; the model worker is the
// scripted one, so a model file there is a script.
class AgentRoutes : public ::testing::Test {
  protected:
    // The map is taken by value, so adding the corpus never changes the caller's map.
    std::unique_ptr<RunningApp> start(std::map<std::string, std::string> env = {}) {
        env.emplace("CALVADI_EMERGENCY_DIR", DEFAULT_CORPUS.string());
        return std::make_unique<RunningApp>(testing::test_config(dir_.path(), env), TOKEN);
    }
    fs::path model_dir() const { return dir_.path() / "user" / "hermes"; }
    // The model file goes under user/hermes in the data folder, which is where the application
    // finds an installed model. Here its contents are a worker script rather than model weights.
    fs::path install_model(const std::string& script, const std::string& name = "model.gguf") {
        fs::create_directories(model_dir());
        write_file_atomic(model_dir() / name, script);
        return model_dir() / name;
    }

    static httplib::Client client(const RunningApp& app) {
        // The const_cast is needed because port() is not const on RunningApp. The 60-second read
        // timeout leaves room for turns that queue behind a slow model.
        httplib::Client c("127.0.0.1", const_cast<RunningApp&>(app).port());
        c.set_read_timeout(60s);
        return c;
    }
    // The guard checks this header, and TOKEN is the same token every RunningApp here is started
    // with.
    static httplib::Headers token() { return {{"X-Calvadi-Token", TOKEN}}; }

    static httplib::Result post(const RunningApp& app, const std::string& path,
                                const std::string& body) {
        return client(app).Post(path, token(), body, "application/json");
    }
    // A missing response fails the expectation and returns null. Without that early return,
    // dereferencing the empty result would crash the test.
    static json post_json(const RunningApp& app, const std::string& path, const json& body) {
        const auto response = post(app, path, body.dump());
        EXPECT_TRUE(response);
        if (!response) return {};
        EXPECT_EQ(response->status, 200) << path << ": " << response->body;
        return json::parse(response->body);
    }
    static json get_json(const RunningApp& app, const std::string& path) {
        const auto response = client(app).Get(path, token());
        EXPECT_TRUE(response);
        if (!response) return {};
        EXPECT_EQ(response->status, 200) << path;
        return json::parse(response->body);
    }
    static json delete_json(const RunningApp& app, const std::string& path) {
        const auto response = client(app).Delete(path, token());
        EXPECT_TRUE(response);
        if (!response) return {};
        EXPECT_EQ(response->status, 200) << path;
        return json::parse(response->body);
    }
    // `message` is written last, so it overrides any message key in `extra`; the other keys, such
    // as session_id, pass through.
    static json ask(const RunningApp& app, const std::string& message, json extra = json::object()) {
        extra["message"] = message;
        return post_json(app, "/agent", extra);
    }

    // Polls the download until it reaches a final state (a bound, not a measurement).
    static std::string wait_for_download(const RunningApp& app) {
        // The poll runs every 20 ms for up to 60 seconds. "still running" matches no expected
        // state, so a download that never finishes fails the comparison with a readable value.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string state = get_json(app, "/agent/status")["download"]["state"];
            if (state == "done" || state == "error" || state == "cancelled") return state;
            std::this_thread::sleep_for(20ms);
        }
        return "still running";
    }

    TempDir dir_;
    ScopedEnv worker_{"CALVADI_MODEL_WORKER", SCRIPTED_WORKER};
};

TEST_F(AgentRoutes, BadBodiesAreRefusedBeforeAnyTurn) {
    const auto app = start();
    struct Case {
        const char* what;
        std::string path;
        std::string body;
        int status;
    };
    // Each 422 must also come with a JSON array body. The two 200 cases show the limits of
    // validation: malformed history entries and unknown fields are dropped, and the turn still
    // runs.
    const Case cases[] = {
        {"no message", "/agent", R"({"history": []})", 422},
        {"message null", "/agent", R"({"message": null})", 422},
        {"message a number", "/agent", R"({"message": 7})", 422},
        {"history an object", "/agent", R"({"message": "hi", "history": {}})", 422},
        {"history text", "/agent", R"({"message": "hi", "history": "earlier"})", 422},
        {"session id a number", "/agent", R"({"message": "hi", "session_id": 3})", 422},
        {"not JSON", "/agent", "message=hi", 422},
        {"a list", "/agent", R"(["hi"])", 422},
        {"reset with a list as id", "/session/reset", R"({"session_id": []})", 422},
        {"odd history entries are skipped",
         "/agent",
         R"({"message": "hi", "history": [3, null, "x", {"role": "user"},
             {"role": "user", "content": 5}, {"role": 1, "content": "a"},
             {"role": "assistant", "content": "b"}], "session_id": null})",
         200},
        {"other fields are ignored", "/agent", R"({"message": "hi", "mood": "calm"})", 200},
    };
    for (const Case& c : cases) {
        const auto response = post(*app, c.path, c.body);
        ASSERT_TRUE(response) << c.what;
        EXPECT_EQ(response->status, c.status) << c.what << ": " << response->body;
        if (c.status == 422) {
            EXPECT_TRUE(json::parse(response->body).is_array()) << c.what;
        }
    }

    // A body past the limit is refused from its declared length, before it is read.
    const std::string huge =
        R"({"message": ")" + std::string(AGENT_BODY_MAX_BYTES, 'a') + R"("})";
    // Only the length check is under test here. The message alone is AGENT_BODY_MAX_BYTES long, so
    // the body is over the limit by its JSON wrapper characters.
    for (const char* path : {"/agent", "/session/reset", "/agent/install"}) {
        const auto response = post(*app, path, huge);
        ASSERT_TRUE(response) << path;
        EXPECT_EQ(response->status, 413) << path;
    }
}

TEST_F(AgentRoutes, EveryRouteIsBehindTheGuard) {
    const auto app = start();
    struct Route {
        const char* method;
        const char* path;
    };
    // Six routes and five refusals make thirty requests. Each request must be refused before its
    // handler runs.
    const Route routes[] = {{"POST", "/agent"},           {"POST", "/session/reset"},
                            {"GET", "/agent/status"},     {"POST", "/agent/install"},
                            {"DELETE", "/agent/install"}, {"DELETE", "/agent/model"}};
    struct Refusal {
        const char* what;
        httplib::Headers headers;
        int status;
    };
    const std::string host = "127.0.0.1:" + std::to_string(app->port());
    // A missing or wrong token gives 401. A foreign Origin, a "null" Origin or a foreign Host
    // gives 403 even when the token is right.
    const Refusal refusals[] = {
        {"no token", {}, 401},
        {"wrong token", {{"X-Calvadi-Token", "nope"}}, 401},
        {"foreign origin", {{"X-Calvadi-Token", TOKEN}, {"Origin", "https://evil.test"}}, 403},
        {"null origin", {{"X-Calvadi-Token", TOKEN}, {"Origin", "null"}}, 403},
        {"foreign host", {{"X-Calvadi-Token", TOKEN}, {"Host", "evil.test"}}, 403},
    };
    for (const Route& route : routes) {
        for (const Refusal& refusal : refusals) {
            httplib::Request request;
            request.method = route.method;
            request.path = route.path;
            request.headers = refusal.headers;
            // POST requests carry a valid body, so any refusal comes from the guard and not from
            // body validation.
            if (std::string(route.method) == "POST") request.body = R"({"message": "hi"})";
            const auto response = client(*app).send(request);
            ASSERT_TRUE(response);
            EXPECT_EQ(response->status, refusal.status)
                << route.method << " " << route.path << ": " << refusal.what;
        }
    }
    // Changing state takes POST or DELETE: the other methods are refused with the ones allowed.
    EXPECT_EQ(client(*app).Get("/agent/install", token())->status, 405);
    // Only DELETE is allowed on /agent/model, and the 405 reply names that method in its Allow
    // header.
    EXPECT_EQ(client(*app).Get("/agent/model", token())->get_header_value("Allow"), "DELETE");
    EXPECT_EQ(client(*app).Get("/session/reset", token())->status, 405);
    EXPECT_EQ(client(*app).Delete("/agent", token())->status, 405);
}

TEST_F(AgentRoutes, WithoutAModelEveryTurnIsAnsweredFromTheOfflineLibrary) {
    const auto app = start();
    const json health = get_json(*app, "/health");
    EXPECT_FALSE(health["agent"]);
    EXPECT_FALSE(health["agent_warm"]);
    EXPECT_FALSE(get_json(*app, "/emergency/status")["agent"]);

    // Without a model file, the turn is answered by exactly one offline tool call. Its fallback
    // reason says why.
    const json turn = ask(*app, BURN);
    EXPECT_EQ(turn["fallback"], "model_unavailable");
    ASSERT_EQ(turn["tool_calls"].size(), 1u);
    EXPECT_EQ(turn["tool_calls"][0]["name"], "treatment_lookup");
    EXPECT_NE(turn["answer"].get<std::string>().find("911"), std::string::npos);

    const json status = get_json(*app, "/agent/status");
    EXPECT_FALSE(status["installed"]);
    EXPECT_FALSE(status["active"]);
    EXPECT_FALSE(status["warm"]);
    // The status reports every key even when nothing is installed, so a client can read them
    // without checking first.
    for (const char* key : {"path", "bytes", "removable", "resumable_bytes", "url", "download",
                            "runtime_ok", "readiness"}) {
        EXPECT_TRUE(status.contains(key)) << key;
    }
    // Nothing to forget yet, and no conversation to forget is still a success.
    EXPECT_EQ(post_json(*app, "/session/reset", {{"session_id", "never-used"}}),
              json({{"ok", true}, {"turns_cleared", 0}}));
}

TEST_F(AgentRoutes, TheModelAnswersWarmsAndIsNoticedWhenItDies) {
    install_model(answering_script());
    pid_t worker = -1;
    {
        // The application lives in this inner block so that, once it is destroyed, the test can
        // check that its worker went with it.
        const auto app = start();
        json health = get_json(*app, "/health");
        EXPECT_TRUE(health["agent"]);
        EXPECT_FALSE(health["agent_warm"]) << "no model is loaded before the first turn";
        EXPECT_TRUE(get_json(*app, "/emergency/status")["agent"]);

        // A null and an empty session id are the same default conversation.
        const json first = ask(*app, BURN, {{"session_id", nullptr}});
        EXPECT_FALSE(first.contains("fallback")) << first.dump();
        worker = pid_in(first["answer"]);
        ASSERT_GT(worker, 0) << first.dump();
        ask(*app, BURN, {{"session_id", ""}});
        EXPECT_TRUE(get_json(*app, "/health")["agent_warm"]);
        EXPECT_TRUE(get_json(*app, "/agent/status")["warm"]);
        EXPECT_EQ(post_json(*app, "/session/reset", {{"session_id", nullptr}})["turns_cleared"], 2);
        EXPECT_EQ(post_json(*app, "/session/reset", json::object())["turns_cleared"], 0);

        // Killing the worker must switch agent_warm back off, and the next turn must start a fresh
        // worker rather than fail.
        ASSERT_EQ(::kill(worker, SIGKILL), 0);
        ASSERT_TRUE(process_ended(worker));
        EXPECT_FALSE(get_json(*app, "/health")["agent_warm"]);
        const json again = ask(*app, BURN);
        worker = pid_in(again["answer"]);
        EXPECT_GT(worker, 0) << "the next turn starts another worker: " << again.dump();
    }
    // The server is gone by now, so the worker must be reaped, not merely a zombie.
    EXPECT_TRUE(process_ended(worker, /*collected=*/true)) << "a worker outlived the server";
}

TEST_F(AgentRoutes, ADownloadedModelIsUsedWithoutARestartAndRemovedAgain) {
    const std::string script = answering_script("downloaded");
    // About a second and a half on the wire.
    testing::RangeServer hub({.content = script, .bytes_per_second = script.size() * 2 / 3});
    const auto app = start({{"CALVADI_HERMES_URL", hub.file_url()}});

    const json started = post_json(*app, "/agent/install", json::object());
    EXPECT_TRUE(started["state"] == "starting" || started["state"] == "downloading")
        << started.dump();
    // A second install during the transfer joins the running download. The GET count below
    // confirms only one transfer reached the hub.
    const json second = post_json(*app, "/agent/install", json::object());
    EXPECT_FALSE(second.contains("already"));

    // While the transfer runs nothing is installed and the partial file is never loaded.
    json status = get_json(*app, "/agent/status");
    EXPECT_FALSE(status["installed"]);
    EXPECT_FALSE(status["active"]);
    EXPECT_EQ(ask(*app, BURN)["fallback"], "model_unavailable");

    ASSERT_EQ(wait_for_download(*app), "done");
    std::size_t gets = 0;
    for (const auto& request : hub.requests()) gets += request.method == "GET";
    EXPECT_EQ(gets, 1u) << "two installs started two transfers";

    status = get_json(*app, "/agent/status");
    EXPECT_TRUE(status["installed"]);
    EXPECT_TRUE(status["active"]);
    const json turn = ask(*app, BURN);
    EXPECT_FALSE(turn.contains("fallback"));
    EXPECT_NE(turn["answer"].get<std::string>().find("(downloaded model"),
              std::string::npos)
        << turn.dump();
    // Once the model is installed, another install request reports "already" and starts no
    // transfer.
    const json already = post_json(*app, "/agent/install", json::object());
    EXPECT_TRUE(already["already"]);
    EXPECT_TRUE(already["installed"]);

    const json removal = delete_json(*app, "/agent/model");
    EXPECT_FALSE(removal["still_installed"]);
    EXPECT_GT(removal["freed_bytes"].get<std::int64_t>(), 0);
    EXPECT_EQ(ask(*app, BURN)["fallback"], "model_unavailable");
    // Removing the model must also end the worker that answered the earlier turn.
    EXPECT_TRUE(process_ended(pid_in(turn["answer"]))) << "removal ends the worker";
}

TEST_F(AgentRoutes, CancelKeepsThePartialFileAndRemovalSparesAShippedModel) {
    // 200000 bytes at 20000 bytes/s take about ten seconds, which leaves time to cancel partway.
    testing::RangeServer hub({.content = testing::patterned_bytes(200000), .bytes_per_second = 20000});
    const fs::path shipped = dir_.path() / "shipped.gguf";
    write_file_atomic(shipped, answering_script("shipped"));
    const auto app = start({{"CALVADI_HERMES_URL", hub.file_url()}});
    post_json(*app, "/agent/install", json::object());
    // The test waits for the first bytes so that the cancel leaves a partial file worth resuming.
    testing::eventually(
        [&] { return get_json(*app, "/agent/status")["download"]["downloaded"] != 0; }, 30s, 20ms);
    const json cancelled = delete_json(*app, "/agent/install");
    EXPECT_TRUE(cancelled.contains("state"));
    EXPECT_EQ(wait_for_download(*app), "cancelled");
    EXPECT_GT(get_json(*app, "/agent/status")["resumable_bytes"].get<std::int64_t>(), 0);

    // A second application on the same data folder, with a shipped model given by
    // CALVADI_HERMES_GGUF.
    const auto with_shipped = std::make_unique<RunningApp>(
        testing::test_config(dir_.path(), {{"CALVADI_EMERGENCY_DIR", DEFAULT_CORPUS.string()},
                                           {"CALVADI_HERMES_GGUF", shipped.string()}}),
        TOKEN);
    // Removal cannot delete the shipped file, so it reports still_installed with a note. It still
    // clears the partial download left by the first application.
    const json removal = delete_json(*with_shipped, "/agent/model");
    EXPECT_TRUE(removal["still_installed"]);
    EXPECT_FALSE(removal["note"].get<std::string>().empty());
    EXPECT_TRUE(fs::exists(shipped));
    EXPECT_EQ(get_json(*with_shipped, "/agent/status")["resumable_bytes"], 0)
        << "removal deletes the partial download too";
    EXPECT_NE(ask(*with_shipped, BURN)["answer"].get<std::string>().find("(shipped model"),
              std::string::npos);
}

TEST_F(AgentRoutes, WaitingTurnsNeverStarveTheOtherRoutes) {
    // Every model call takes a second, and the model serves one call at a time.
    install_model(json{{"match", ""},
                       {"delay_ms", 1000},
                       {"reply", "Cool the burn under cool running water for 20 minutes."}}
                      .dump() +
                  "\n");
    const auto app = start();
    // The count is half the machine's pool size plus two; a pool size of 8, for example, gives 6
    // turns. That is enough that some turns find the model busy.
    const std::size_t turns = WorkerPool::machine_size() / 2 + 2;
    std::vector<std::future<json>> running;
    for (std::size_t i = 0; i < turns; ++i) {
        running.push_back(std::async(std::launch::async, [&] { return ask(*app, BURN); }));
    }
    // The pause gives the turns time to reach the server before the searches are sent.
    std::this_thread::sleep_for(300ms);
    // Searches are answered while the turns still queue for the model.
    for (int i = 0; i < 5; ++i) {
        const auto search = client(*app).Get("/search?need=hospital&k=3", token());
        ASSERT_TRUE(search);
        EXPECT_EQ(search->status, 200);
    }
    std::size_t waiting = 0;
    // A future that is still pending after a zero wait is a turn still waiting. At least two must
    // still be waiting, which shows the searches did not queue behind them.
    for (const auto& turn : running) waiting += turn.wait_for(0s) == std::future_status::timeout;
    EXPECT_GE(waiting, 2u) << "the searches waited for the turns";

    std::size_t busy = 0;
    for (auto& turn : running) {
        const json answer = turn.get();
        EXPECT_FALSE(answer["answer"].get<std::string>().empty());
        // Turns past the bound come back at once with fallback "model_busy". At least one must,
        // but not all, since the first turn is served by the model.
        busy += answer.value("fallback", "") == "model_busy";
    }
    EXPECT_GE(busy, 1u) << "turns past the bound are answered from the offline tools";
    EXPECT_LT(busy, turns);
}

}  // namespace
}  // namespace calvadi::server
