// The program's start-up: relaunch check, server construction, command line, the serving
// thread, the health wait and the window, browser or headless server.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "server/app.h"

namespace calvadi::launcher {

// Makes the server application from the loaded configuration and the session token.
using AppFactory =
    std::function<std::unique_ptr<server::App>(config::Config config, std::string token)>;

int run_calvadi(int argc, char** argv);

// The same start-up and command line with the application `make_app` makes, for test programs
// that serve the real application under another feed network policy. Never relaunches: the
// host-matched environment's program is calvadi itself, not the test program.
int run_calvadi_with(const std::vector<std::string>& arguments, const AppFactory& make_app);

}  // namespace calvadi::launcher
