/*
 * Builds the application, binds it to a free loopback port and runs its listener on a thread of
 * its own. The constructor waits until the listener runs, and the destructor stops it before
 * joining the thread.
 */
#include "support/running_app.h"

#include <chrono>
#include <stdexcept>

namespace calvadi::testing {

RunningApp::RunningApp(config::Config config, std::string token)
    : app_(server::create_app(std::move(config), std::move(token))) {
    port_ = app_->http.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { app_->http.listen_after_bind(); });
    while (!app_->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

RunningApp::~RunningApp() {
    app_->http.stop();
    thread_.join();
}

}  // namespace calvadi::testing
