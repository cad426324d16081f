/*
 * Tests launch_monitor, which starts an external viewer script. A missing or non-executable script
 * is logged to stderr and reported as not started. A started viewer runs with tracing forced on
 * and without descriptors this process left open. It runs inside TERMINAL_NAME only when a display
 * variable is non-empty and that terminal is on PATH. Each script written here records what it saw
 * into a report file, which the test polls until it appears.
 */
#include "agent/trace_monitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/files.h"
#include "support/test_support.h"

namespace calvadi::agent {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The viewer writes its report to a temporary name and renames it, so a whole report appears.
std::optional<std::string> wait_for_report(const fs::path& path) {
    // Polls every 20 ms for up to 20 seconds, keeping the last read inside the lambda; a timeout
    // returns nullopt, which then fails the comparison.
    std::optional<std::string> text;
    testing::eventually([&] { return (text = read_file(path)).has_value(); },
                        std::chrono::seconds(20), std::chrono::milliseconds(20));
    return text;
}

TEST(TraceMonitor, MissingViewerIsLoggedAndNotStarted) {
    TempDir dir;
    // The path lies in a fresh directory and is never written, so the script is missing.
    const fs::path viewer = dir.path() / "calvadi-agent-monitor";
    ::testing::internal::CaptureStderr();
    const bool started = launch_monitor(viewer);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(started);
    EXPECT_EQ(log, "agent monitor script not found at " + viewer.string() + "\n");
}

TEST(TraceMonitor, ViewerThatCannotRunIsLoggedAndNotStarted) {
    TempDir dir;
    const fs::path viewer = dir.write("calvadi-agent-monitor", "#!/bin/sh\nexit 0\n");
    // Dropping every execute bit makes the launch fail, and the log carries the system's error
    // text.
    fs::permissions(viewer, fs::perms::owner_read | fs::perms::owner_write);
    ::testing::internal::CaptureStderr();
    const bool started = launch_monitor(viewer);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(started);
    EXPECT_EQ(log, "could not launch agent monitor: Permission denied\n");
}

TEST(TraceMonitor, ViewerGetsTracingOnAndNoneOfOurDescriptors) {
    TempDir dir;
    const fs::path report = dir.path() / "report.txt";
    // The script checks /proc for this exact descriptor number in its own process.
    constexpr int LEAKED_FD = 77;
    // The report goes to a .tmp name and is then moved into place, so the poll never reads a
    // half-written file.
    const fs::path viewer = testing::write_script(
        dir.path() / "calvadi-agent-monitor",
        "fd=closed; [ -e /proc/$$/fd/" + std::to_string(LEAKED_FD) + " ] && fd=open\n" +
            "echo \"trace=$CALVADI_AGENT_TRACE path=$CALVADI_AGENT_TRACE_PATH fd=$fd\" > '" +
            report.string() + ".tmp'\nmv '" + report.string() + ".tmp' '" + report.string() +
            "'\n");

    // A descriptor this process left inheritable, as a library might.
    const int source = ::open("/dev/null", O_RDONLY);
    // dup2 places the open descriptor at the fixed number and the original is closed, so only that
    // number stays open across the launch.
    ASSERT_GE(source, 0);
    ASSERT_EQ(::dup2(source, LEAKED_FD), LEAKED_FD);
    ::close(source);
    // Tracing is set to 0 to show that the launcher forces it to 1. The trace path should pass
    // through unchanged, and with both display variables unset the viewer runs directly.
    testing::ScopedEnv env({{"CALVADI_AGENT_TRACE", "0"},
                            {"CALVADI_AGENT_TRACE_PATH", "/x/t.jsonl"},
                            {"DISPLAY", std::nullopt},
                            {"WAYLAND_DISPLAY", std::nullopt}});
    const bool started = launch_monitor(viewer);
    ::close(LEAKED_FD);

    EXPECT_TRUE(started);
    // trace=1 proves tracing was forced on, and fd=closed proves the viewer did not inherit the
    // open descriptor.
    EXPECT_EQ(wait_for_report(report), "trace=1 path=/x/t.jsonl fd=closed\n");
}

// An empty display variable counts as no display, and a display without the terminal on PATH also
// runs the viewer directly.
TEST(TraceMonitor, OpensInATerminalWindowOnlyWhenThereIsADisplay) {
    struct Case {
        std::optional<std::string> display;
        std::optional<std::string> wayland_display;
        bool terminal_installed;
        bool through_terminal;
    };
    const Case cases[] = {
        {":1", std::nullopt, true, true},
        {std::nullopt, "wayland-0", true, true},
        {"", "", true, false},
        {std::nullopt, std::nullopt, true, false},
        {":1", std::nullopt, false, false},  // no terminal: the viewer prints here instead
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path report = dir.path() / "report.txt";
        // Each stand-in says who ran, with what, and whether tracing was on for it.
        const auto recorder = [&](const std::string& who) {
            return "echo \"" + who + " trace=$CALVADI_AGENT_TRACE\" > '" + report.string() +
                   ".tmp'\n/bin/mv '" + report.string() + ".tmp' '" + report.string() + "'\n";
        };
        const fs::path viewer =
            testing::write_script(dir.path() / "calvadi-agent-monitor", recorder("viewer"));
        const fs::path bin = dir.path() / "bin";
        fs::create_directories(bin);
        if (c.terminal_installed)
            testing::write_script(bin / TERMINAL_NAME, recorder("terminal $*"));
        // PATH holds only the test's bin folder, so the terminal can be found only when this case
        // wrote it.
        testing::ScopedEnv env({{"PATH", bin.string()},
                                {"DISPLAY", c.display},
                                {"WAYLAND_DISPLAY", c.wayland_display}});

        // launch_monitor reports success in every case, whether the viewer runs through the
        // terminal or directly.
        EXPECT_TRUE(launch_monitor(viewer));
        const std::string expected = c.through_terminal
                                         ? "terminal -e " + viewer.string() + " trace=1\n"
                                         : "viewer trace=1\n";
        EXPECT_EQ(wait_for_report(report), expected)
            << c.display.value_or("(unset)") << " " << c.wayland_display.value_or("(unset)");
    }
}

}  // namespace
}  // namespace calvadi::agent
