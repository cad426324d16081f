// calvadi-agent-monitor: shows the agent trace live, one readable line per event. The launcher
// opens it in a terminal window of its own when the monitor setting is on; it reads the same
// settings as the program, so it follows the file the program's tracer writes.
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <thread>

#include "config/config.h"
#include "config/environment.h"
#include "config/location.h"
#include "tools/agent_monitor/event_line.h"
#include "tools/agent_monitor/trace_follower.h"

namespace {

// Often enough to feel live, rarely enough to cost nothing while the agent is idle.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(200);

void print_line(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int main() {
    using namespace calvadi;
    // Started without a terminal window of its own, the viewer prints into the program's
    // terminal: it must end with the program rather than linger there.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) return 0;

    std::filesystem::path trace_path;
    try {
        trace_path =
            config::load_config(config::Environment::from_process(), config::locate_application())
                .paths.agent_trace;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "calvadi-agent-monitor: %s\n", e.what());
        return 1;
    }

    monitor::TraceFollower follower(trace_path);
    print_line("agent monitor: following " + trace_path.string());
    while (true) {
        for (const std::string& line : follower.read_new_lines()) {
            if (!line.empty()) print_line(monitor::format_event_line(line));
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}
