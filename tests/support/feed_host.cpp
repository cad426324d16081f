#include "support/feed_host.h"

#include <httplib.h>

#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "support/range_server/tls_identity.h"
#include "support/signed_alert_service/gzip_body.h"

namespace calvadi::testing {
namespace {

// Each request in progress holds one worker, and a no_answer request holds its worker until stop,
// so beyond eight of them later requests wait in the queue.
constexpr std::size_t SERVER_THREADS = 8;
// 64 << 20 = 67,108,864 bytes, the inflated size of gzip_bomb when its size is 0.
constexpr std::size_t BOMB_BYTES = std::size_t{64} << 20;
constexpr const char* XML = "application/rss+xml";
// The smallest feed rss_of_size can pad; its last six characters are "</rss>", which slow_drip
// leaves out.
const std::string RSS_HEAD =
    "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Sized</title>"
    "<item><title>One</title><link>https://example.org/one</link></item></channel></rss>";

// feed_fault_from_name matches these names exactly and case-sensitively.
constexpr std::pair<const char*, FeedFault> FAULT_NAMES[] = {
    {"redirect_chain", FeedFault::redirect_chain},
    {"redirect_to_http", FeedFault::redirect_to_http},
    {"redirect_to_other", FeedFault::redirect_to_other},
    {"redirect_no_location", FeedFault::redirect_no_location},
    {"status", FeedFault::status},
    {"sized_body", FeedFault::sized_body},
    {"lying_length", FeedFault::lying_length},
    {"gzip", FeedFault::gzip},
    {"not_gzip", FeedFault::not_gzip},
    {"gzip_bomb", FeedFault::gzip_bomb},
    {"slow_drip", FeedFault::slow_drip},
    {"no_answer", FeedFault::no_answer},
};

// mkdtemp rewrites the XXXXXX in place inside the string's own buffer, so the returned path is the
// folder it made.
std::filesystem::path make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "feed-host-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("feed host: mkdtemp failed");
    return pattern;
}

}  // namespace

// Linear scan; an unknown or differently cased name, such as "Gzip", gives nullopt.
std::optional<FeedFault> feed_fault_from_name(std::string_view name) {
    for (const auto& [text, fault] : FAULT_NAMES) {
        if (name == text) return fault;
    }
    return std::nullopt;
}

// Pads after the closing tag, where white space keeps the document valid: with a head of H bytes,
// rss_of_size(H + 10) is the head followed by 10 spaces.
std::string rss_of_size(std::size_t bytes) {
    if (bytes < RSS_HEAD.size()) throw std::invalid_argument("a feed needs more bytes");
    return RSS_HEAD + std::string(bytes - RSS_HEAD.size(), ' ');
}

// Names were lowered when recorded, so a mixed-case argument never matches.
std::optional<std::string> FeedHostRequest::header(const std::string& lower_case_name) const {
    const auto found = headers.find(lower_case_name);
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

struct FeedHost::Impl {
    explicit Impl(FeedHostOptions given) : options(std::move(given)) {
        if (options.dir.empty()) options.dir = FEED_FIXTURES_DIR;
    }

    void install();
    void answer(const httplib::Request& request, httplib::Response& response);
    void play(const FaultSpec& fault, const std::string& path, httplib::Response& response);
    void serve_file(const std::string& path, httplib::Response& response) const;
    // Sleeps one drip interval, or until the host stops; false once it has.
    bool wait_interval();
    void stop();

    FeedHostOptions options;
    std::filesystem::path tls_dir;
    std::optional<LoopbackTls> tls;
    std::unique_ptr<httplib::SSLServer> server;
    int port = 0;
    std::thread thread;

    mutable std::mutex mutex;  // guards everything below
    std::condition_variable stopping;
    bool stopped = false;
    std::map<std::string, FaultSpec> faults;
    std::vector<FeedHostRequest> requests;
};

void FeedHost::Impl::install() {
    server->new_task_queue = [] { return new httplib::ThreadPool(SERVER_THREADS); };
    server->set_keep_alive_timeout(1);
    // Registered before the catch-all route so it is tried first. /hop/2/news.xml answers 302 to
    // /hop/1/news.xml, then to /hop/0/news.xml, which serves /news.xml; faults are not consulted
    // here.
    server->Get(R"(/hop/(\d+)(/.*))", [this](const auto& request, auto& response) {
        const std::size_t left = std::stoul(request.matches[1].str());
        const std::string path = request.matches[2].str();
        if (left == 0) return serve_file(path, response);
        response.status = 302;
        response.set_header("Location", "/hop/" + std::to_string(left - 1) + path);
    });
    server->Get(".*", [this](const auto& request, auto& response) { answer(request, response); });
}

// The lock covers only recording and the fault lookup. play runs outside it because no_answer and
// slow_drip take the same non-recursive mutex to wait.
void FeedHost::Impl::answer(const httplib::Request& request, httplib::Response& response) {
    std::optional<FaultSpec> fault;
    {
        std::lock_guard lock(mutex);
        FeedHostRequest seen{.path = request.path};
        // A header repeated in the request keeps the last value seen.
        for (const auto& [name, value] : request.headers) seen.headers[to_lower(name)] = value;
        requests.push_back(std::move(seen));
        // The fault is copied, so a set_fault or clear_fault racing with this request cannot
        // change it mid-play.
        if (const auto found = faults.find(request.path); found != faults.end())
            fault = found->second;
    }
    if (fault) return play(*fault, request.path, response);
    serve_file(request.path, response);
}

void FeedHost::Impl::serve_file(const std::string& path, httplib::Response& response) const {
    // relative_path drops the leading slash, so "/news.xml" maps to dir/news.xml.
    const std::filesystem::path file = options.dir / std::filesystem::path(path).relative_path();
    // Any "..", even inside a name such as "a..b.xml", is answered 404 without reading.
    const bool inside = path.find("..") == std::string::npos;
    const auto bytes = inside ? read_file(file) : std::nullopt;
    if (!bytes) {
        response.status = 404;
        return;
    }
    response.set_content(*bytes, XML);
}

void FeedHost::Impl::play(const FaultSpec& fault, const std::string& path,
                          httplib::Response& response) {
    const std::string here = "127.0.0.1:" + std::to_string(port);
    switch (fault.kind) {
        case FeedFault::redirect_chain:
            response.status = 302;
            // Size N gives N redirects in all: N = 3 sends /news.xml to /hop/2, then /hop/1, then
            // /hop/0, which serves the file. Size 0 still redirects once, straight to /hop/0.
            response.set_header("Location", fault.size == 0 ? "/hop/0" + path
                                                            : "/hop/" +
                                                                  std::to_string(fault.size - 1) +
                                                                  path);
            return;
        case FeedFault::redirect_to_http:
            response.status = 302;
            response.set_header("Location", "http://" + here + path);
            return;
        case FeedFault::redirect_to_other:
            response.status = 302;
            response.set_header("Location", "https://127.0.0.2:" + std::to_string(port) + path);
            return;
        case FeedFault::redirect_no_location:
            response.status = 302;
            return;
        case FeedFault::status:
            // The size is sent as the status code, e.g. 503, with an empty body.
            response.status = static_cast<int>(fault.size);
            return;
        case FeedFault::sized_body:
            response.set_content(rss_of_size(fault.size), XML);
            return;
        case FeedFault::lying_length: {
            // Shared so that the provider, which runs after play returns, keeps the body alive.
            auto body = std::make_shared<std::string>(rss_of_size(fault.size));
            response.set_header("Content-Length", "64");
            response.set_chunked_content_provider(
                XML, [body](std::size_t offset, httplib::DataSink& sink) {
                    // Writes 64 KiB slices until the body is out: a 100,000-byte body goes as
                    // 65,536 then 34,464 bytes, and done follows the last slice.
                    const std::size_t length = std::min<std::size_t>(65'536, body->size() - offset);
                    if (length > 0 && !sink.write(body->data() + offset, length)) return false;
                    if (offset + length == body->size()) sink.done();
                    return true;
                });
            return;
        }
        case FeedFault::gzip:
        case FeedFault::not_gzip:
            serve_file(path, response);
            if (response.status == 404) return;
            // gzip compresses the file, while not_gzip keeps it plain under the same header; a 404
            // gets neither.
            if (fault.kind == FeedFault::gzip) response.body = testing::gzip(response.body);
            response.set_header("Content-Encoding", "gzip");
            return;
        case FeedFault::gzip_bomb:
            response.set_content(gzip_bomb(RSS_HEAD, fault.size == 0 ? BOMB_BYTES : fault.size),
                                 XML);
            response.set_header("Content-Encoding", "gzip");
            return;
        case FeedFault::slow_drip:
            response.set_chunked_content_provider(
                XML, [this](std::size_t offset, httplib::DataSink& sink) {
                    // The first call sends the head without its last six bytes, so the document
                    // never closes. Each later call waits one interval and adds a space, and the
                    // drip ends once the host stops or a write fails.
                    if (offset == 0) return sink.write(RSS_HEAD.data(), RSS_HEAD.size() - 6);
                    return wait_interval() && sink.write(" ", 1);
                });
            return;
        case FeedFault::no_answer: {
            std::unique_lock lock(mutex);
            // Blocks this worker, with the mutex released while waiting, until stop sets the flag;
            // it then returns with nothing set.
            stopping.wait(lock, [this] { return stopped; });
            return;
        }
    }
}

bool FeedHost::Impl::wait_interval() {
    std::unique_lock lock(mutex);
    // wait_for with a predicate returns true as soon as stopped is set. This gives true after a
    // full interval (50 ms by default) and false on stop.
    return !stopping.wait_for(lock, options.drip_interval, [this] { return stopped; });
}

// Only the first call acts; later ones, such as the destructor's after an explicit stop, return at
// the flag. Waiters are woken before server->stop so that blocked handlers can finish, and the
// certificate folder is removed only after the listening thread has been joined.
void FeedHost::Impl::stop() {
    {
        std::lock_guard lock(mutex);
        if (stopped) return;
        stopped = true;
    }
    stopping.notify_all();
    if (server) server->stop();
    if (thread.joinable()) thread.join();
    if (!tls_dir.empty()) std::filesystem::remove_all(tls_dir);
}

// Order matters: the certificate folder and identity come before the server that loads them,
// routes before binding, and binding before the listening thread.
FeedHost::FeedHost(FeedHostOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
    Impl& impl = *impl_;
    impl.tls_dir = make_temp_dir();
    impl.tls.emplace(impl.tls_dir);
    // The private key is read from key.pem in the same temporary folder.
    impl.server = std::make_unique<httplib::SSLServer>(impl.tls->cert_file.c_str(),
                                                       (impl.tls_dir / "key.pem").c_str());
    if (!impl.server->is_valid()) throw std::runtime_error("feed host: TLS setup failed");
    impl.install();
    // Picks a free port; a value of 0 or less means binding failed.
    impl.port = impl.server->bind_to_any_port("127.0.0.1");
    if (impl.port <= 0) throw std::runtime_error("feed host: cannot listen on 127.0.0.1");
    // Captures the heap-held Impl by reference; stop joins this thread before Impl can go away.
    impl.thread = std::thread([&impl] { impl.server->listen_after_bind(); });
    // A stop before the accept loop runs would be lost, and the join would wait for ever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!impl.server->is_running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            // A throwing constructor skips ~FeedHost, so stop is called here to join the thread,
            // which would otherwise be destroyed while still joinable.
            impl.stop();
            throw std::runtime_error("feed host: the server did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

FeedHost::~FeedHost() { stop(); }

void FeedHost::stop() { impl_->stop(); }

std::uint16_t FeedHost::port() const { return static_cast<std::uint16_t>(impl_->port); }

std::string FeedHost::base_url() const { return "https://127.0.0.1:" + std::to_string(port()); }

std::string FeedHost::url(std::string_view path) const { return base_url() + std::string(path); }

// The certificate is its own authority, so this file is what a client adds to its trusted set.
std::string FeedHost::ca_file() const { return impl_->tls->cert_file.string(); }

void FeedHost::set_fault(const std::string& path, FaultSpec fault) {
    std::lock_guard lock(impl_->mutex);
    // Replaces any fault already set for the same path; the next request to that path sees it.
    impl_->faults.insert_or_assign(path, fault);
}

void FeedHost::clear_fault(const std::string& path) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.erase(path);
}

std::vector<FeedHostRequest> FeedHost::requests() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy, so the caller can read it while requests keep arriving.
    return impl_->requests;
}

}  // namespace calvadi::testing
