// The HTTP front of the server: one event-loop thread reads every connection, keeps each request
// within the limits of request_limits.h, runs the pre-routing check (the request guard) and hands
// each routed request to a pool of worker threads, so an idle or slow connection costs a
// descriptor and a few kilobytes, never a thread, and a slow handler never holds up the others.
// Requests on one connection are answered in order. Route handlers see cpp-httplib's request and
// response types as plain values; the library that serves them stays inside this unit.
//
//   HttpServer http;
//   http.get("/health", [](const httplib::Request&, httplib::Response& r) { ... });
//   http.bind_to_port("127.0.0.1", 8080);
//   http.listen_after_bind();   // blocks until http.stop() from another thread
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace calvadi::server {

class HttpServer {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    // Runs on the event loop before routing; true when it answered the request itself.
    using PreRoutingHandler = std::function<bool(const httplib::Request&, httplib::Response&)>;
    using ExceptionHandler =
        std::function<void(const httplib::Request&, httplib::Response&, std::exception_ptr)>;
    // Where a route's handler runs. A handler that answers from memory in microseconds runs on the
    // event loop and saves two thread hand-overs; anything that may wait (a search, a model, a
    // file that may not be cached) runs on a worker.
    enum class Runs { on_worker, on_event_loop };

    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Routes match the whole decoded path with a regular expression; its groups are the request's
    // `matches`. The first route registered that matches wins. GET routes answer HEAD too. Routes
    // are registered before serving starts.
    void get(const std::string& pattern, Handler handler, Runs runs = Runs::on_worker);
    // A POST route takes a body of at most `max_body_bytes` (none by default).
    void post(const std::string& pattern, Handler handler, std::size_t max_body_bytes = 0);
    // A DELETE route takes no body.
    void del(const std::string& pattern, Handler handler);

    void set_pre_routing_handler(PreRoutingHandler handler);
    // Runs on the worker after every routed handler.
    void set_post_routing_handler(Handler handler);
    // Answers a request whose handler threw; without one the answer is a bare 500.
    void set_exception_handler(ExceptionHandler handler);

    // Opens the listening socket. False when the address cannot be bound.
    bool bind_to_port(const std::string& host, int port);
    // Binds a free port and returns it; -1 when none could be bound.
    int bind_to_any_port(const std::string& host);
    // Serves on the bound socket until stop(); false when nothing was bound or serving could not
    // start. Before returning it lets running handlers finish and closes every connection.
    bool listen_after_bind();
    bool is_running() const { return running_; }
    // From any thread, before or during listen_after_bind.
    void stop();

    struct Route {
        std::string method;
        std::regex pattern;
        Handler handler;
        std::size_t max_body_bytes;
        Runs runs;
    };

  private:
    class EventLoop;

    std::vector<Route> routes_;
    PreRoutingHandler pre_routing_;
    Handler post_routing_;
    ExceptionHandler exception_handler_;
    int listen_fd_ = -1;  // handed to the event loop, which closes it
    int wake_fd_ = -1;    // written by stop() to wake the event loop
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> running_{false};
};

}  // namespace calvadi::server
