// Opens the agent monitor: a separate viewer program that follows the trace file and prints its
// events readably. The launcher calls it at start when the monitor setting asks for it.
//
//   if (launch_monitor()) std::puts("agent monitor window opened (live logs).");
#pragma once

#include <filesystem>

namespace calvadi::agent {

inline constexpr const char* AGENT_MONITOR_NAME = "calvadi-agent-monitor";
// Debian's name for the desktop's chosen terminal; it takes the program to run after "-e".
inline constexpr const char* TERMINAL_NAME = "x-terminal-emulator";

// The viewer's place: beside the running program, like the model worker.
std::filesystem::path monitor_program();

// Starts `viewer` with the parent's environment plus CALVADI_AGENT_TRACE=1 and returns true: in
// a terminal window of its own when a display is set (DISPLAY or WAYLAND_DISPLAY) and the
// terminal is on PATH, else directly, printing to this program's terminal. A viewer that is
// missing or cannot be started is logged and gives false.
bool launch_monitor(const std::filesystem::path& viewer);
bool launch_monitor();

}  // namespace calvadi::agent
