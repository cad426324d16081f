// The agent monitor: its line for each kind of record, and the real viewer following a trace file
// that a real tracer writes.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>

#include "agent/trace.h"
#include "support/test_support.h"
#include "tools/agent_monitor/event_line.h"

namespace calvadi::monitor {
namespace {

using namespace std::chrono_literals;
using json::Json;
using testing::ChildProcess;
using testing::TempDir;
namespace fs = std::filesystem;

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(AgentMonitorLine, ShowsTimeKindPartAndAShortText) {
    const std::string e_acute = "\xc3\xa9";
    const std::string ellipsis = "\xe2\x80\xa6";
    struct Case {
        std::string line;
        std::string shown;
    };
    // 1718000000.25 is 06:13:20 UTC.
    const Case cases[] = {
        {R"({"t": 1718000000.25, "seq": 7, "kind": "tool_call", "part": 0, "name": "treatment_lookup", "args": {"query": "burn"}})",
         R"(06:13:20  tool_call    part 0  treatment_lookup {"query": "burn"})"},
        {R"({"t": 1718000000, "seq": 1, "kind": "turn", "agent": "offline", "text": "chest pain\nsince noon\t\u001b[31mred"})",
         "06:13:20  turn         chest pain since noon  [31mred"},
        {R"({"t": 1718000000, "seq": 2, "kind": "tool_result", "part": 1, "name": "x", "n": 3, "text": "Burns: cool"})",
         "06:13:20  tool_result  part 1  Burns: cool"},
        {R"({"t": 1718000000, "seq": 3, "kind": "verify", "part": 1, "ok": false, "reason": "dose not in passage"})",
         "06:13:20  verify       part 1  ok=false reason=dose not in passage"},
        {R"({"t": 1718000000, "seq": 4, "kind": "plan", "source": "scaffold", "parts": [{"intent": "treatment"}]})",
         R"(06:13:20  plan         source=scaffold parts=[{"intent": "treatment"}])"},
        {R"({"kind": "gap", "part": null, "intent": "treatment", "fixed": true})",
         "--:--:--  gap          intent=treatment fixed=true"},
        {R"({"t": 1e300, "seq": 5, "kind": "answer", "text": ")" + repeat(e_acute, 200) + R"("})",
         "--:--:--  answer       " + repeat(e_acute, SHORT_TEXT_CHARS) + ellipsis},
        {R"({"t": "noon"})", "--:--:--  ?"},
        // Whatever is not a JSON object is shown as it stands rather than dropped.
        {"Traceback: not a record\r", "Traceback: not a record "},
        {R"({"kind": "tur)", R"({"kind": "tur)"},
        {"[1, 2]", "[1, 2]"},
        {repeat("x", 400), repeat("x", SHORT_TEXT_CHARS) + ellipsis},
    };
    {
        testing::ScopedEnv utc("TZ", "UTC0");
        ::tzset();
        for (const Case& c : cases) EXPECT_EQ(format_event_line(c.line), c.shown) << c.line;
    }
    ::tzset();
}

fs::path monitor_binary() {
    return testing::calvadi_binary().parent_path() / "calvadi-agent-monitor";
}

// The viewer on `trace`, once it has taken its place at the file's end.
std::unique_ptr<ChildProcess> start_viewer(const TempDir& dir, const fs::path& trace) {
    auto viewer =
        std::make_unique<ChildProcess>(std::vector<std::string>{monitor_binary().string()},
                                       std::map<std::string, std::optional<std::string>>{
                                           {"CALVADI_AGENT_TRACE_PATH", trace.string()},
                                           {"CALVADI_DATA_DIR", (dir.path() / "user").string()},
                                           {"TZ", "UTC0"}});
    EXPECT_TRUE(viewer->wait_for_line("agent monitor: following " + trace.string(), 10s))
        << viewer->error_output();
    return viewer;
}

// The next line the viewer prints must show this event.
void expect_shown(ChildProcess& viewer, const std::string& kind_and_text) {
    const auto line = viewer.read_line(5s);
    ASSERT_TRUE(line) << "nothing shown for " << kind_and_text;
    EXPECT_TRUE(std::regex_match(*line, std::regex(R"(\d\d:\d\d:\d\d  )" + kind_and_text)))
        << *line;
}

TEST(AgentMonitorViewer, FollowsTheEndAcrossEmptyingAndReplacement) {
    TempDir dir;
    const fs::path trace = dir.path() / "trace.jsonl";
    agent::Tracer tracer(trace, true);
    tracer.emit("turn", {{"agent", "offline"}, {"text", "asked before the monitor opened"}});
    auto viewer = start_viewer(dir, trace);

    tracer.emit("turn", {{"agent", "offline"}, {"text", "first question"}});
    tracer.emit("tool_call",
                {{"part", 0}, {"name", "treatment_lookup"}, {"args", {{"query", "burn"}}}});
    expect_shown(*viewer, "turn         first question");
    expect_shown(*viewer, R"(tool_call    part 0  treatment_lookup \{"query": "burn"\})");

    // Emptied, as the tracer does with an oversized file when the program starts again.
    fs::resize_file(trace, 0);
    tracer.emit("answer", {{"text", "after emptying"}});
    expect_shown(*viewer, "answer       after emptying");

    // Replaced by another file under the same name.
    const fs::path replacement = dir.write("next.jsonl", "not a record\n");
    fs::rename(replacement, trace);
    const auto raw = viewer->read_line(5s);
    EXPECT_EQ(raw, "not a record");
    tracer.emit("answer", {{"text", "into the new file"}});
    expect_shown(*viewer, "answer       into the new file");

    EXPECT_EQ(viewer->output().find("asked before"), std::string::npos) << viewer->output();
}

TEST(AgentMonitorViewer, WaitsForAFileThatDoesNotExistYet) {
    TempDir dir;
    const fs::path trace = dir.path() / "not" / "yet" / "trace.jsonl";
    auto viewer = start_viewer(dir, trace);
    agent::Tracer tracer(trace, true);
    tracer.emit("turn", {{"agent", "offline"}, {"text", "the first line of a new file"}});
    expect_shown(*viewer, "turn         the first line of a new file");
}

}  // namespace
}  // namespace calvadi::monitor
