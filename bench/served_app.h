// The server application on a free loopback port for the life of the object, for benchmarks
// over HTTP. The request bucket is raised so that the guard's checks run in full but never
// throttle the benchmark itself.
#pragma once

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "config/config.h"
#include "server/app.h"

namespace calvadi::bench {

class ServedApp {
  public:
    // `settings` are CALVADI_* environment settings (the data folder at least).
    ServedApp(std::map<std::string, std::string> settings, const std::string& token) {
        settings.emplace("CALVADI_RATE_BURST", "1000000000");
        settings.emplace("CALVADI_RATE_PER_SEC", "1000000000");
        app_ = server::create_app(config::load_config(config::Environment(std::move(settings)),
                                                      config::Location{CALVADI_SOURCE_DIR, false}),
                                  token);
        port_ = app_->http.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) std::exit(1);
        thread_ = std::thread([this] { app_->http.listen_after_bind(); });
        while (!app_->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ServedApp() {
        app_->http.stop();
        thread_.join();
    }
    ServedApp(const ServedApp&) = delete;
    ServedApp& operator=(const ServedApp&) = delete;

    int port() const { return port_; }
    const server::App& app() const { return *app_; }

  private:
    std::unique_ptr<server::App> app_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace calvadi::bench
