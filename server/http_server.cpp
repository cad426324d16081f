#include "server/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <unordered_map>

#include "server/request_limits.h"
#include "server/worker_pool.h"

namespace calvadi::server {
namespace {

using Clock = std::chrono::steady_clock;

// Each connection's memory pool holds its whole request head (up to 72 KiB by the limits) with
// the records for its headers, and its answer's headers. It is mapped lazily, so a quiet
// connection touches only a page or two; a head that does not fit is refused before it is read
// any further.
constexpr std::size_t CONNECTION_MEMORY_BYTES = std::size_t{96} * 1024;
// A keep-alive connection with nothing to say is closed after this long, and so is one whose
// client stops reading its answer.
constexpr unsigned IDLE_TIMEOUT_SECONDS = 10;
// The library clears a connection's whole pool for its next request, so a connection kept open
// after an answer holds all of it until it is used or times out. Answers keep their connection
// open only while fewer connections than this are open; a crowd's connections close after their
// answer and give their memory back at once. A page uses a handful.
constexpr std::size_t KEEP_ALIVE_BELOW_CONNECTIONS = 64;
// How often connections are checked for a request head past its deadline.
constexpr auto SWEEP_INTERVAL = std::chrono::milliseconds(250);
// The library reports a request line only once it is complete. A connection still without one
// this long after it became ready for a request was not idle (the idle time-out would have closed
// it): its request line is being dribbled in.
constexpr auto DRIBBLED_REQUEST_LINE =
    std::chrono::seconds(IDLE_TIMEOUT_SECONDS) + std::chrono::seconds(1);
// A page opening many tiles at once must not overflow the queue of connections not yet accepted.
constexpr int LISTEN_BACKLOG = 1024;
// Silent and slow connections cost a few kilobytes each; beyond this many the library closes new
// ones at once.
constexpr rlim_t MAX_CONNECTIONS = 4096;
// Descriptors kept for the program's own files, pipes and outgoing connections.
constexpr rlim_t RESERVED_DESCRIPTORS = 128;
constexpr std::size_t STREAM_BLOCK_BYTES = std::size_t{64} * 1024;

constexpr char TIMEOUT_ANSWER[] =
    "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Type: text/plain\r\n"
    "Content-Length: 15\r\n\r\nrequest timeout";

// Never more than the kernel's own cap, which it would apply silently.
int listen_backlog() {
    int somaxconn = 0;
    std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
    return somaxconn > 0 ? std::min(LISTEN_BACKLOG, somaxconn) : LISTEN_BACKLOG;
}

unsigned connection_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return MAX_CONNECTIONS;
    }
    const rlim_t spare = limit.rlim_cur > 2 * RESERVED_DESCRIPTORS
                             ? limit.rlim_cur - RESERVED_DESCRIPTORS
                             : limit.rlim_cur / 2;
    return static_cast<unsigned>(std::min(spare, MAX_CONNECTIONS));
}

// One request from its request line to the end of its answer. The event loop owns it; while the
// handler runs, only the worker touches `request` and `response`.
struct Exchange {
    enum class Stage { head, body, running, answered };
    Stage stage = Stage::head;
    Clock::time_point started;
    std::string target;  // as sent, before decoding
    httplib::Request request;
    httplib::Response response;
    const HttpServer::Route* route = nullptr;
    bool answer_waits_for_body = false;  // answered before routing; sent once the head is done
    std::atomic<bool> handled{false};    // the worker has filled `response`
};

// One open connection, as the event loop tracks it for the head deadline.
struct ConnectionState {
    MHD_Connection* connection;
    Clock::time_point ready_since;       // opened, or its last answer finished
    std::unique_ptr<Exchange> exchange;  // from its request line until its answer is out
    bool timed_out = false;
};

ConnectionState* state_of(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info == nullptr ? nullptr : static_cast<ConnectionState*>(info->socket_context);
}

// A body produced by a handler's content provider, pulled by the library as the client reads.
struct StreamedBody {
    httplib::Response response;
    std::string pending;  // produced but not yet taken
    bool ended = false;   // a provider without a length said it is done

    static ssize_t read(void* cls, std::uint64_t position, char* out, std::size_t max) {
        auto& body = *static_cast<StreamedBody*>(cls);
        if (body.pending.empty()) {
            if (body.ended) return MHD_CONTENT_READER_END_OF_STREAM;
            httplib::DataSink sink;
            sink.write = [&body](const char* data, std::size_t length) {
                body.pending.append(data, length);
                return true;
            };
            sink.is_writable = [] { return true; };
            sink.done = [&body] { body.ended = true; };
            const std::size_t length =
                body.response.content_length_ > 0 ? body.response.content_length_ - position : max;
            if (!body.response.content_provider_(position, length, sink)) {
                return MHD_CONTENT_READER_END_WITH_ERROR;
            }
            // A provider that gives nothing and is not done would be asked again forever.
            if (body.pending.empty()) {
                return body.ended ? MHD_CONTENT_READER_END_OF_STREAM
                                  : MHD_CONTENT_READER_END_WITH_ERROR;
            }
        }
        const std::size_t n = std::min(max, body.pending.size());
        std::copy_n(body.pending.data(), n, out);
        body.pending.erase(0, n);
        if (body.response.content_length_ > 0 && position + n == body.response.content_length_) {
            body.response.content_provider_success_ = true;
        }
        return static_cast<ssize_t>(n);
    }

    static void release(void* cls) { delete static_cast<StreamedBody*>(cls); }
};

// Queues `response` as the answer. With `close`, the connection ends after it.
MHD_Result send_answer(MHD_Connection* connection, httplib::Response& response, bool close) {
    const unsigned status = response.status < 0 ? 200 : static_cast<unsigned>(response.status);
    const httplib::Headers headers = response.headers;
    MHD_Response* answer = nullptr;
    if (response.content_provider_) {
        const std::uint64_t size =
            response.content_length_ > 0 ? response.content_length_ : MHD_SIZE_UNKNOWN;
        auto body = std::make_unique<StreamedBody>();
        body->response = std::move(response);
        answer = MHD_create_response_from_callback(size, STREAM_BLOCK_BYTES, &StreamedBody::read,
                                                   body.get(), &StreamedBody::release);
        if (answer != nullptr) static_cast<void>(body.release());  // the answer frees it now
    } else {
        answer = MHD_create_response_from_buffer(response.body.size(), response.body.data(),
                                                 MHD_RESPMEM_MUST_COPY);
    }
    if (answer == nullptr) return MHD_NO;
    for (const auto& [name, value] : headers) {
        MHD_add_response_header(answer, name.c_str(), value.c_str());
    }
    if (close) MHD_add_response_header(answer, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued = MHD_queue_response(connection, status, answer);
    MHD_destroy_response(answer);
    return queued;
}

// Refuses a request from its head alone; the library then reads nothing more from the
// connection and closes it once the answer is out.
MHD_Result refuse(MHD_Connection* connection, const HeadRefusal& refusal) {
    httplib::Response response;
    response.status = refusal.status;
    response.set_content(refusal.body, "text/plain");
    return send_answer(connection, response, /*close=*/true);
}

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* name, std::size_t name_size,
                          const char* value, std::size_t value_size) {
    static_cast<RequestHead*>(cls)->headers.emplace_back(std::string_view(name, name_size),
                                                         std::string_view(value, value_size));
    return MHD_YES;
}

// Whether the parsed head accounts for every byte the client sent for it, counting one blank
// after each colon. The library glues a folded header line onto the name before it, so a folded
// Transfer-Encoding would go unseen and its body be read as the next request; such a head, or
// one with unusual blanks, is refused instead.
bool accounts_for_every_byte(MHD_Connection* connection, const RequestHead& head) {
    const MHD_ConnectionInfo* received =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    if (received == nullptr) return false;
    std::size_t parsed =
        head.method.size() + 1 + head.target.size() + 1 + head.version.size() + 2 + 2;
    for (const auto& [name, value] : head.headers) parsed += name.size() + 2 + value.size() + 2;
    return received->header_size <= parsed;
}

// Path and query as cpp-httplib decodes them, so that handlers read them as they always have.
void fill_request(httplib::Request& request, const RequestHead& head) {
    request.method = std::string(head.method);
    request.version = std::string(head.version);
    request.target = std::string(head.target);
    const auto query = head.target.find('?');
    request.path = httplib::detail::decode_url(std::string(head.target.substr(0, query)), false);
    if (query != std::string_view::npos) {
        httplib::detail::parse_query_text(std::string(head.target.substr(query + 1)),
                                          request.params);
    }
    for (const auto& [name, value] : head.headers) {
        const auto end = value.find_last_not_of(" \t");
        request.headers.emplace(
            std::string(name),
            std::string(value.substr(0, end == std::string_view::npos ? 0 : end + 1)));
    }
}

void notify(int event_fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(event_fd, &one, sizeof one);
}

}  // namespace

// The library's daemon in external-loop mode, driven from the serving thread: every callback of
// the library runs there, so the state below needs no lock. Workers only resume connections, and
// then wake the loop through `wake_fd`, since in this mode the library does not wake itself.
class HttpServer::EventLoop {
  public:
    EventLoop(HttpServer& server, int wake_fd)
        : server_(server),
          wake_fd_(wake_fd),
          workers_(std::make_unique<WorkerPool>(WorkerPool::machine_size())) {}

    ~EventLoop() {
        // Handlers still running finish and resume their connections before the daemon closes
        // them: the library refuses to stop with a connection suspended.
        workers_.reset();
        if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
    }
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Takes `listen_fd` over (the library closes it, also when it cannot start).
    bool start(int listen_fd) {
        daemon_ = MHD_start_daemon(
            MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &on_request, this,
            MHD_OPTION_LISTEN_SOCKET, listen_fd, MHD_OPTION_CONNECTION_LIMIT, connection_limit(),
            MHD_OPTION_CONNECTION_MEMORY_LIMIT, CONNECTION_MEMORY_BYTES,
            MHD_OPTION_CONNECTION_TIMEOUT, IDLE_TIMEOUT_SECONDS, MHD_OPTION_URI_LOG_CALLBACK,
            &on_request_line, this, MHD_OPTION_NOTIFY_COMPLETED, &on_completed, this,
            MHD_OPTION_NOTIFY_CONNECTION, &on_connection, this, MHD_OPTION_END);
        return daemon_ != nullptr;
    }

    // Until `stop_requested`, which is set before the wake descriptor is signalled.
    void run(const std::atomic<bool>& stop_requested) {
        const int outer = ::epoll_create1(EPOLL_CLOEXEC);
        const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
        for (const int fd : {info->epoll_fd, wake_fd_}) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = fd;
            ::epoll_ctl(outer, EPOLL_CTL_ADD, fd, &event);
        }
        auto next_sweep = Clock::now() + SWEEP_INTERVAL;
        while (!stop_requested) {
            MHD_UNSIGNED_LONG_LONG library_wait = 0;
            auto wait = static_cast<MHD_UNSIGNED_LONG_LONG>(SWEEP_INTERVAL.count());
            if (MHD_get_timeout(daemon_, &library_wait) == MHD_YES) {
                wait = std::min(wait, library_wait);
            }
            epoll_event events[2];
            const int ready = ::epoll_wait(outer, events, 2, static_cast<int>(wait));
            for (int i = 0; i < ready; ++i) {
                std::uint64_t count = 0;
                if (events[i].data.fd == wake_fd_) {
                    [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
                }
            }
            MHD_run(daemon_);
            const auto now = Clock::now();
            if (now >= next_sweep) {
                sweep(now);
                next_sweep = now + SWEEP_INTERVAL;
            }
        }
        ::close(outer);
    }

  private:
    static void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                              MHD_ConnectionNotificationCode code) {
        auto& loop = *static_cast<EventLoop*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto state = std::make_unique<ConnectionState>(
                ConnectionState{connection, Clock::now(), nullptr, false});
            *socket_context = state.get();
            loop.connections_.emplace(connection, std::move(state));
            return;
        }
        *socket_context = nullptr;
        loop.connections_.erase(connection);
    }

    // The request's context for the library is its exchange, which the connection owns.
    static void* on_request_line(void*, const char* target, MHD_Connection* connection) {
        ConnectionState* state = state_of(connection);
        if (state == nullptr) return nullptr;
        state->exchange = std::make_unique<Exchange>();
        state->exchange->started = Clock::now();
        state->exchange->target = target == nullptr ? "" : target;
        return state->exchange.get();
    }

    static void on_completed(void*, MHD_Connection* connection, void** request_context,
                             MHD_RequestTerminationCode) {
        *request_context = nullptr;
        if (ConnectionState* state = state_of(connection)) {
            state->exchange.reset();
            state->ready_since = Clock::now();
        }
    }

    // Nothing may unwind through the library's C frames: a failure here ends the connection.
    static MHD_Result on_request(void* cls, MHD_Connection* connection, const char*,
                                 const char* method, const char* version, const char* upload,
                                 std::size_t* upload_size, void** request_context) {
        auto* exchange = static_cast<Exchange*>(*request_context);
        if (exchange == nullptr) return MHD_NO;
        try {
            return static_cast<EventLoop*>(cls)->step(connection, *exchange, method, version,
                                                      upload, upload_size);
        } catch (const std::exception&) {
            return MHD_NO;
        }
    }

    // One call of the library for a request: its head, a piece of its body, its end, or the
    // return of its worker.
    MHD_Result step(MHD_Connection* connection, Exchange& exchange, const char* method,
                    const char* version, const char* upload, std::size_t* upload_size) {
        switch (exchange.stage) {
            case Exchange::Stage::head: return read_head(connection, exchange, method, version);
            case Exchange::Stage::body:
                if (*upload_size != 0) {
                    exchange.request.body.append(upload, *upload_size);
                    *upload_size = 0;
                    return MHD_YES;
                }
                return finish_request(connection, exchange);
            case Exchange::Stage::running:
                if (!exchange.handled.load(std::memory_order_acquire)) return MHD_YES;
                exchange.stage = Exchange::Stage::answered;
                return send_answer(connection, exchange.response, crowded());
            case Exchange::Stage::answered: break;
        }
        return MHD_YES;
    }

    // The first call for a request, with its whole head: limits, the guard, the route.
    MHD_Result read_head(MHD_Connection* connection, Exchange& exchange, const char* method,
                         const char* version) {
        if (const ConnectionState* state = state_of(connection); state && state->timed_out) {
            return MHD_NO;  // answered 408 already
        }
        exchange.stage = Exchange::Stage::body;
        RequestHead head{method, exchange.target, version, {}};
        MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &collect_header, &head);
        if (const auto refusal = check_head(head)) return refuse(connection, *refusal);
        if (!accounts_for_every_byte(connection, head)) return refuse(connection, BAD_REQUEST);
        fill_request(exchange.request, head);
        const std::uint64_t body_length = declared_body_length(head);

        if (server_.pre_routing_ && server_.pre_routing_(exchange.request, exchange.response)) {
            return answer_after_head(connection, exchange, body_length);
        }
        exchange.route = find_route(exchange.request);
        if (exchange.route == nullptr) {
            // A known path asked with another method is told which methods it takes.
            const std::string allowed = allowed_methods(exchange.request.path);
            exchange.response.status = allowed.empty() ? 404 : 405;
            if (!allowed.empty()) exchange.response.set_header("Allow", allowed);
            return answer_after_head(connection, exchange, body_length);
        }
        if (body_length > exchange.route->max_body_bytes) {
            return refuse(connection, PAYLOAD_TOO_LARGE);
        }
        exchange.request.body.reserve(body_length);
        return MHD_YES;
    }

    // An answer decided from the head. Without a body it goes out once the library has the
    // request in full, and the connection stays open; a body it will never read closes it.
    static MHD_Result answer_after_head(MHD_Connection* connection, Exchange& exchange,
                                        std::uint64_t body_length) {
        if (body_length > 0) return send_answer(connection, exchange.response, /*close=*/true);
        exchange.answer_waits_for_body = true;
        return MHD_YES;
    }

    const Route* find_route(httplib::Request& request) const {
        const std::string_view method =
            request.method == "HEAD" ? std::string_view("GET") : std::string_view(request.method);
        for (const Route& route : server_.routes_) {
            if (route.method == method &&
                std::regex_match(request.path, request.matches, route.pattern)) {
                return &route;
            }
        }
        return nullptr;
    }

    // The methods of the routes that match `path`, as an Allow header lists them; empty when
    // no route does.
    std::string allowed_methods(const std::string& path) const {
        std::vector<std::string> methods;
        const auto add = [&](const std::string& method) {
            if (std::find(methods.begin(), methods.end(), method) == methods.end())
                methods.push_back(method);
        };
        for (const Route& route : server_.routes_) {
            if (!std::regex_match(path, route.pattern)) continue;
            add(route.method);
            if (route.method == "GET") add("HEAD");
        }
        std::string allowed;
        for (const std::string& method : methods) allowed += (allowed.empty() ? "" : ", ") + method;
        return allowed;
    }

    // The request is complete: answer it, or hand it to a worker until its answer is ready.
    MHD_Result finish_request(MHD_Connection* connection, Exchange& exchange) {
        if (!exchange.answer_waits_for_body) {
            if (exchange.route->runs == Runs::on_worker)
                return hand_to_worker(connection, exchange);
            handle(exchange);
        }
        exchange.stage = Exchange::Stage::answered;
        return send_answer(connection, exchange.response, crowded());
    }

    MHD_Result hand_to_worker(MHD_Connection* connection, Exchange& exchange) {
        exchange.stage = Exchange::Stage::running;
        MHD_suspend_connection(connection);
        workers_->submit([this, connection, &exchange] {
            handle(exchange);
            exchange.handled.store(true, std::memory_order_release);
            MHD_resume_connection(connection);
            notify(wake_fd_);
        });
        return MHD_YES;
    }

    // Runs the route's handler, on a worker or on the event loop as the route says.
    void handle(Exchange& exchange) const {
        httplib::Response& response = exchange.response;
        try {
            exchange.route->handler(exchange.request, response);
        } catch (...) {
            response = httplib::Response();
            response.status = 500;
            if (server_.exception_handler_) {
                server_.exception_handler_(exchange.request, response, std::current_exception());
            }
        }
        if (response.status < 0) response.status = 200;
        if (server_.post_routing_) server_.post_routing_(exchange.request, response);
    }

    bool crowded() const { return connections_.size() >= KEEP_ALIVE_BELOW_CONNECTIONS; }

    // Answers 408 to every connection whose request head is past its deadline, and closes it.
    void sweep(Clock::time_point now) {
        for (const auto& [connection, state] : connections_) {
            if (state->timed_out) continue;
            const Exchange* exchange = state->exchange.get();
            const bool overdue = exchange == nullptr
                                     ? now - state->ready_since > DRIBBLED_REQUEST_LINE
                                     : exchange->stage == Exchange::Stage::head &&
                                           now - exchange->started > HEAD_DEADLINE;
            if (overdue) time_out(*state);
        }
    }

    // Written straight to the socket, which the library is only reading from at this point: it
    // lets no answer be queued before the head is complete. The shutdown makes the library see
    // the end of the connection and close it.
    static void time_out(ConnectionState& state) {
        if (MHD_get_connection_info(state.connection, MHD_CONNECTION_INFO_HTTP_STATUS) != nullptr) {
            return;  // the library is already answering (a head too large for its buffer)
        }
        const int fd = MHD_get_connection_info(state.connection, MHD_CONNECTION_INFO_CONNECTION_FD)
                           ->connect_fd;
        ::send(fd, TIMEOUT_ANSWER, sizeof TIMEOUT_ANSWER - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(fd, SHUT_RDWR);
        state.timed_out = true;
    }

    HttpServer& server_;
    const int wake_fd_;
    std::unique_ptr<WorkerPool> workers_;
    MHD_Daemon* daemon_ = nullptr;
    std::unordered_map<MHD_Connection*, std::unique_ptr<ConnectionState>> connections_;
};

HttpServer::HttpServer() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

HttpServer::~HttpServer() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void HttpServer::get(const std::string& pattern, Handler handler, Runs runs) {
    routes_.push_back(Route{"GET", std::regex(pattern), std::move(handler), 0, runs});
}

void HttpServer::post(const std::string& pattern, Handler handler, std::size_t max_body_bytes) {
    routes_.push_back(
        Route{"POST", std::regex(pattern), std::move(handler), max_body_bytes, Runs::on_worker});
}

void HttpServer::del(const std::string& pattern, Handler handler) {
    routes_.push_back(Route{"DELETE", std::regex(pattern), std::move(handler), 0, Runs::on_worker});
}

void HttpServer::set_pre_routing_handler(PreRoutingHandler handler) {
    pre_routing_ = std::move(handler);
}

void HttpServer::set_post_routing_handler(Handler handler) { post_routing_ = std::move(handler); }

void HttpServer::set_exception_handler(ExceptionHandler handler) {
    exception_handler_ = std::move(handler);
}

bool HttpServer::bind_to_port(const std::string& host, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A restart may bind the port of a connection still in TIME_WAIT; a port another program
    // listens on still fails.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, listen_backlog()) != 0) {
        ::close(fd);
        return false;
    }
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = fd;
    return true;
}

int HttpServer::bind_to_any_port(const std::string& host) {
    if (!bind_to_port(host, 0)) return -1;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    return ntohs(address.sin_port);
}

bool HttpServer::listen_after_bind() {
    if (listen_fd_ < 0) return false;
    {
        EventLoop loop(*this, wake_fd_);
        if (!loop.start(std::exchange(listen_fd_, -1))) return false;
        running_ = true;
        loop.run(stop_requested_);
    }
    running_ = false;
    return true;
}

void HttpServer::stop() {
    stop_requested_ = true;
    notify(wake_fd_);
}

}  // namespace calvadi::server
