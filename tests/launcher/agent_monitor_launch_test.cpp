// The agent monitor at the real program's start: a stand-in terminal on PATH records what it
// is asked to open.
#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>

#include "base/files.h"
#include "support/test_support.h"

namespace calvadi::launcher {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr std::string_view OPENED = "agent monitor window opened (live logs).";

std::optional<std::string> wait_for_file(const fs::path& path, std::chrono::milliseconds timeout) {
    std::optional<std::string> text;
    testing::eventually([&] { return (text = read_file(path)).has_value(); }, timeout, 20ms);
    return text;
}

TEST(AgentMonitorLaunch, OpensOnlyWhenTheSettingAsksAndTheFlagAllows) {
    struct Case {
        std::vector<std::string> flags;
        std::optional<std::string> setting;  // CALVADI_AGENT_MONITOR
        bool opened;
    };
    const Case cases[] = {
        {{}, "1", true},
        {{"--no-monitor"}, "1", false},
        {{}, std::nullopt, false},
        {{"--no-monitor"}, std::nullopt, false},
    };
    const fs::path viewer = testing::calvadi_binary().parent_path() / "calvadi-agent-monitor";
    for (const Case& c : cases) {
        const std::string label =
            c.setting.value_or("unset") + (c.flags.empty() ? "" : " " + c.flags[0]);
        TempDir dir;
        const fs::path record = dir.path() / "terminal.txt";
        const fs::path trace = dir.path() / "trace.jsonl";
        const fs::path bin = dir.path() / "bin";
        testing::write_script(bin / "x-terminal-emulator",
                              "echo \"$* trace=$CALVADI_AGENT_TRACE\" > '" + record.string() +
                                  ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() +
                                  "'\n");
        std::vector<std::string> argv{testing::calvadi_binary().string(), "--server-only", "--port",
                                      "0"};
        argv.insert(argv.end(), c.flags.begin(), c.flags.end());
        ChildProcess child(argv, {{"CALVADI_DATA_DIR", (dir.path() / "user").string()},
                                  {"CALVADI_VENV", (dir.path() / "no-venv").string()},
                                  {"CALVADI_NO_REEXEC", std::nullopt},
                                  {"CALVADI_API_TOKEN", "monitor-test"},
                                  {"PATH", bin.string() + ":" + std::getenv("PATH")},
                                  {"DISPLAY", ":99"},
                                  {"WAYLAND_DISPLAY", std::nullopt},
                                  {"CALVADI_AGENT_MONITOR", c.setting},
                                  {"CALVADI_AGENT_TRACE", std::nullopt},
                                  {"CALVADI_AGENT_TRACE_PATH", trace.string()}});
        const auto server = child.wait_for_line("Calvadi server -> ", 30s);
        ASSERT_TRUE(server) << label << child.output();
        EXPECT_EQ(child.output().find(std::string(OPENED) + "\n") != std::string::npos, c.opened)
            << label << child.output();
        if (c.opened) {
            EXPECT_EQ(wait_for_file(record, 10s), "-e " + viewer.string() + " trace=1\n") << label;
        }

        // Tracing is on in the program exactly when the monitor opened: one question, and its
        // turn is in the trace.
        std::smatch port;
        ASSERT_TRUE(std::regex_search(*server, port, std::regex(R"(:(\d+))")));
        httplib::Client client("127.0.0.1", std::stoi(port[1]));
        client.set_read_timeout(30, 0);
        const auto answer =
            client.Post("/agent", {{"X-Calvadi-Token", "monitor-test"}},
                        R"({"message": "how do I treat a burn"})", "application/json");
        ASSERT_TRUE(answer) << label;
        EXPECT_EQ(answer->status, 200) << label << answer->body;
        const std::string traced = read_file(trace).value_or("");
        EXPECT_EQ(traced.find("\"kind\": \"turn\"") != std::string::npos, c.opened)
            << label << traced;
        if (!c.opened) {
            EXPECT_FALSE(fs::exists(record)) << label;
        }
    }
}

}  // namespace
}  // namespace calvadi::launcher
