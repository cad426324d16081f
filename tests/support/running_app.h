// A server application on a real loopback port, for the tests of routes and start-up.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "config/config.h"
#include "server/app.h"

namespace calvadi::testing {

// A server application listening on a free loopback port for the life of the object.
class RunningApp {
  public:
    explicit RunningApp(config::Config config, std::string token = "test-token");
    ~RunningApp();
    RunningApp(const RunningApp&) = delete;
    RunningApp& operator=(const RunningApp&) = delete;

    int port() const { return port_; }
    server::App& app() { return *app_; }

  private:
    std::unique_ptr<server::App> app_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace calvadi::testing
