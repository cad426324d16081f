#include "launcher/run.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "agent/trace.h"
#include "agent/trace_monitor.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/log.h"
#include "config/config.h"
#include "config/location.h"
#include "launcher/command_line.h"
#include "launcher/health_wait.h"
#include "launcher/platform.h"
#include "launcher/relaunch.h"
#include "launcher/window.h"
#include "server/app.h"
#include "server/session_token.h"

namespace calvadi::launcher {
namespace {

using namespace std::chrono_literals;

constexpr auto BROWSER_HEALTH_TIMEOUT = 30s;
// The first start after installation is the slowest; the window waits longer for it.
constexpr auto WINDOW_HEALTH_TIMEOUT = 120s;
constexpr const char* START_TIMEOUT_MESSAGE =
    "Calvadi's local engine did not start in time. Try launching again; the first run after "
    "install is the slowest.";

void say(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void fatal_alert(const std::string& message) {
    say(message);
    show_native_alert(message);
}

// From the model worker's probe at start-up, which says whether its llama.cpp can offload to a
// GPU without loading llama.cpp into this process.
void print_runtime_banner(const server::App& app) {
    say(std::string("=  Calvadi model runtime -> ") +
        (app.gpu_available ? "GPU offload" : "CPU ONLY") + "   (" + app.llm_runtime_summary + ")");
    if (!app.gpu_available) {
        say("   The local model runs on the CPU. Run scripts/setup.sh on this machine "
            "(host-matched) and relaunch to use a GPU.");
    }
}

// The monitor follows the trace file; the agent writes it only while tracing is on, so opening
// the monitor switches tracing on here as well as in the monitor's own settings.
void open_agent_monitor() {
    if (!agent::launch_monitor()) return;
    agent::get_tracer().switch_on();
    say("agent monitor window opened (live logs).");
}

// Serves the application on a thread of its own; stopping and joining on scope exit, so the
// thread never keeps the program alive past the window or the idle loop.
class ServingThread {
  public:
    explicit ServingThread(server::App& app) : app_(app) {
        thread_ = std::thread([this] { app_.http.listen_after_bind(); });
    }
    ServingThread(const ServingThread&) = delete;
    ServingThread& operator=(const ServingThread&) = delete;
    ~ServingThread() {
        app_.http.stop();
        thread_.join();
    }

  private:
    server::App& app_;
    std::thread thread_;
};

int run_browser_mode(const std::string& base_url, const std::string& page_url) {
    say("Calvadi ready -> " + base_url);
    if (!open_in_browser(page_url)) say("Open " + base_url + " in your browser.");
    idle_until_interrupted();
    return 0;
}

int run_window_mode(const std::string& base_url, const std::string& page_url) {
    try {
        say("Calvadi ready -> " + base_url);
        // Ctrl-C closes a window session at once. The stop signals stay blocked until the
        // window is up, so the toolkit's threads inherit them blocked and a failed window's
        // browser fallback still ends normally.
        WindowSpec spec;
        spec.title = "Calvadi \u2014 Offline Emergency Concierge";
        spec.url = page_url;
        spec.on_shown = unblock_stop_signals;
        run_window(spec);
        return 0;
    } catch (const std::exception& e) {
        fatal_alert(std::string("Calvadi's app window could not be created (") + e.what() +
                    ").\n\nOpening Calvadi in your web browser instead \u2014 everything works "
                    "there too.");
    }
    open_in_browser(page_url);
    idle_until_interrupted();
    return 0;
}

// What every start does first, before any thread starts: libcurl's global set-up is not
// thread-safe.
config::Environment prepare_process() {
    http::initialise_curl_once();
    config::Environment env = config::Environment::from_process();
    if (const auto level = env.text("CALVADI_LOG_LEVEL"); level && *level == "info") {
        set_log_level(LogLevel::info);
    }
    return env;
}

int run_app(const std::vector<std::string>& arguments, const config::Environment& env,
            const config::Location& location, const AppFactory& make_app) {
    const std::string program = "calvadi";
    // Every thread started from here on (the index's, the server's) inherits the stop signals
    // blocked, so only the main thread ever takes them: a helper thread taking SIGTERM would end
    // the program abruptly. Each mode below unblocks or waits for them on the main thread.
    block_stop_signals();
    std::unique_ptr<server::App> app;
    try {
        config::Config config = config::load_config(env, location);
        std::string token = server::make_session_token(config.server.api_token);
        app = make_app(std::move(config), std::move(token));
    } catch (const std::exception& e) {
        std::cerr << program << ": " << e.what() << '\n';
        return 1;
    }

    const auto parsed = parse_command_line(arguments);
    if (std::holds_alternative<HelpRequested>(parsed)) {
        std::cout << help_text(program);
        return 0;
    }
    if (const auto* error = std::get_if<UsageError>(&parsed)) {
        std::cerr << usage_line(program) << program << ": error: " << error->message << '\n';
        return 2;
    }
    const Options& options = std::get<Options>(parsed);

    repair_standard_streams();
    if (const int removed = remove_quarantine_marks(executable_path().parent_path()); removed > 0) {
        say("unblocked " + std::to_string(removed) +
            " file(s) quarantined by Windows zip extraction (Mark-of-the-Web)");
    }
    print_runtime_banner(*app);
    if (!options.no_monitor && app->config.agent.monitor) open_agent_monitor();

    const int port = options.port != 0 ? options.port : pick_free_port();
    const std::string base_url = "http://127.0.0.1:" + std::to_string(port);
    const std::string page_url = base_url + "/#t=" + app->session_token;
    if (!app->http.bind_to_port("127.0.0.1", port)) {
        fatal_alert("Calvadi could not listen on " + base_url + " (is the port in use?).");
        return 1;
    }
    // Only now: a help request, a usage error or a busy port must open no alert connection.
    server::resume_alert_subscriptions(*app);

    if (options.server_only) {
        say("Calvadi server -> " + base_url);
        say("API token (X-Calvadi-Token header, or ?t= on file routes): " + app->session_token);
        unblock_stop_signals();  // Ctrl-C or SIGTERM ends a headless server at once
        return app->http.listen_after_bind() ? 0 : 1;
    }

    ServingThread serving(*app);
    const auto timeout = options.no_window ? BROWSER_HEALTH_TIMEOUT : WINDOW_HEALTH_TIMEOUT;
    if (!wait_for_health(port, app->session_token, timeout)) {
        fatal_alert(START_TIMEOUT_MESSAGE);
        return 1;
    }
    return options.no_window ? run_browser_mode(base_url, page_url)
                             : run_window_mode(base_url, page_url);
}

}  // namespace

int run_calvadi(int argc, char** argv) {
    const config::Environment env = prepare_process();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const config::Location location = config::locate_application();
    if (const auto status = relaunch_if_needed(env, location.root, location.packaged, arguments)) {
        return *status;
    }
    return run_app(arguments, env, location, [](config::Config config, std::string token) {
        return server::create_app(std::move(config), std::move(token));
    });
}

int run_calvadi_with(const std::vector<std::string>& arguments, const AppFactory& make_app) {
    const config::Environment env = prepare_process();
    return run_app(arguments, env, config::locate_application(), make_app);
}

}  // namespace calvadi::launcher
