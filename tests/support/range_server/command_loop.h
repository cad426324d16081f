// The stand-in programs' control channel: one JSON command a line on standard input, one JSON
// answer a line on standard output, until the input ends or a command says to stop.
//
//   return run_command_loop([&](const Json& command) { return perform(service, command); });
#pragma once

#include <functional>
#include <utility>

#include "base/json_writer.h"

namespace calvadi::testing {

// Answers the command and says whether to read on. A throw answers {"ok": false, "error": ...}.
using CommandHandler = std::function<std::pair<json::Json, bool>(const json::Json& command)>;

void run_command_loop(const CommandHandler& perform);

}  // namespace calvadi::testing
