// Runs a helper program to completion within a time limit and hands back what it printed, for
// short questions asked of other programs (a GPU's memory, what a runtime supports).
//
//   auto out = calvadi::run_program({"nvidia-smi", "--query-gpu=memory.total"}, 15s);
//   if (out) parse(*out);
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace calvadi {

// Starts argv[0] (looked up on PATH when it has no slash) with no standard input, its standard
// error discarded and no descriptor of ours open. Returns its standard output when it exits
// with status 0 within `timeout`; otherwise (not found, failed, killed at the time-out, more
// than `max_output` bytes printed) std::nullopt. The program is always reaped before returning.
std::optional<std::string> run_program(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds timeout,
                                       std::size_t max_output = 1 << 20);

}  // namespace calvadi
