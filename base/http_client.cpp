#include "base/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/text.h"

namespace calvadi::http {
namespace {

// The longest single wait of a streaming transfer's poll: a minute, longer than any idle time-out
// the program sets, so a quiet stream is not woken for nothing.
constexpr int LONGEST_POLL_MS = 60'000;

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

bool same_name(std::string_view a, std::string_view b) { return to_lower(a) == to_lower(b); }

std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name) {
    for (const Header& header : headers) {
        if (same_name(header.name, name)) return header.value;
    }
    return std::nullopt;
}

// One request in flight: its libcurl handle and what the callbacks share.
struct Transfer {
    Transfer(const Request& request, Response& response)
        : request(request), response(response), handle(curl_easy_init()) {}

    const Request& request;
    Response& response;
    EasyHandle handle;
    HeaderList headers;
    HeaderList resolve;
    std::string range;
    char detail[CURL_ERROR_SIZE] = {};
    std::optional<ResponseHead> open_head;  // a head whose blank line has not arrived yet
    std::uint64_t bytes_received = 0;       // head and body, for the idle time-out
    bool body_too_large = false;
    bool wire_too_large = false;
    std::optional<std::string> refused_address;  // a socket the connect check did not allow
};

// Status line "HTTP/1.1 302 Found" or "HTTP/2 200": the number after the first space.
long status_of(std::string_view line) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return 0;
    return parse_whole_number(line.substr(space + 1, 3)).value_or(0);
}

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    transfer.bytes_received += length;
    const std::string_view line = trim(std::string_view(data, length));
    if (line.starts_with("HTTP/")) {
        transfer.open_head = ResponseHead{.status = status_of(line), .headers = {}};
    } else if (line.empty()) {
        if (transfer.open_head) {
            transfer.response.chain.push_back(std::move(*transfer.open_head));
            transfer.open_head.reset();
            if (transfer.request.on_head) transfer.request.on_head(transfer.response.chain.back());
        }
    } else if (transfer.open_head) {
        // Lines after the blank one (trailers) have no open head and are not kept.
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            transfer.open_head->headers.push_back({std::string(trim(line.substr(0, colon))),
                                                   std::string(trim(line.substr(colon + 1)))});
        }
    }
    return length;
}

// Body bytes as they came over the wire, before decompression.
bool over_wire_cap(const Transfer& transfer, curl_off_t wire_bytes) {
    return transfer.request.max_wire_bytes > 0 &&
           static_cast<std::uint64_t>(wire_bytes) > transfer.request.max_wire_bytes;
}

// Returning fewer bytes than offered makes libcurl stop with a write error.
std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    transfer.bytes_received += length;
    // libcurl counts a read before it decompresses it, so the count is current here and a small
    // compressed read that inflates to gigabytes is stopped by the decompressed cap below.
    curl_off_t wire_bytes = 0;
    curl_easy_getinfo(transfer.handle.get(), CURLINFO_SIZE_DOWNLOAD_T, &wire_bytes);
    if (over_wire_cap(transfer, wire_bytes)) {
        transfer.wire_too_large = true;
        return 0;
    }
    if (transfer.request.on_body) {
        if (transfer.request.on_body(std::string_view(data, length))) return length;
        transfer.response.cancelled = true;
        return 0;
    }
    if (transfer.response.body.size() + length > transfer.request.max_body_bytes) {
        transfer.body_too_large = true;
        return 0;
    }
    transfer.response.body.append(data, length);
    return length;
}

// Also called while compressed bytes arrive that decompress to nothing yet.
int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (over_wire_cap(transfer, downloaded)) {
        transfer.wire_too_large = true;
        return 1;
    }
    if (transfer.request.should_cancel && transfer.request.should_cancel()) {
        transfer.response.cancelled = true;
        return 1;
    }
    return 0;
}

// Runs the request's connect check on the address itself, so that nothing between a name's
// check and the connection (a second lookup, a redirect) can bring in another address.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::optional<IpAddress> ip = IpAddress::from_sockaddr(&address->addr);
    if (!ip || !transfer.request.may_connect(*ip)) {
        transfer.refused_address = ip ? ip->text() : "an address of another kind";
        return CURL_SOCKET_BAD;
    }
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

void set_pinning(Transfer& transfer) {
    CURL* handle = transfer.handle.get();
    const Request& request = transfer.request;
    if (!request.resolve.empty()) {
        curl_slist* list = nullptr;
        for (const std::string& entry : request.resolve)
            list = curl_slist_append(list, entry.c_str());
        transfer.resolve = HeaderList(list);
        curl_easy_setopt(handle, CURLOPT_RESOLVE, transfer.resolve.get());
    }
    if (request.may_connect) {
        curl_easy_setopt(handle, CURLOPT_PROXY, "");
        curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
        curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &transfer);
    }
}

bool starts_with_https(std::string_view url) { return to_lower(url.substr(0, 6)) == "https:"; }

void set_method(CURL* handle, const Request& request) {
    if (request.method == "GET") {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        return;
    }
    if (request.method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
        return;
    }
    if (request.method != "POST")
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST" || !request.body.empty()) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    }
}

HeaderList header_list(const Request& request) {
    curl_slist* list = nullptr;
    // No "Expect: 100-continue" round trip before a body: servers that ignore it cost a second.
    list = curl_slist_append(list, "Expect:");
    for (const Header& header : request.headers) {
        list = curl_slist_append(list, (header.name + ": " + header.value).c_str());
    }
    return HeaderList(list);
}

void set_limits(CURL* handle, const Request& request) {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (request.stall_timeout.count() > 0) {
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(request.stall_timeout.count()));
    }
    const std::string redirect_protocols =
        starts_with_https(request.url) ? "https" : request.protocols;
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols.c_str());
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, request.max_redirects);
    if (request.max_wire_bytes > 0) {
        // Refuses at once a body whose announced length is over the cap.
        curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(request.max_wire_bytes));
    }
}

void set_tls(CURL* handle, const Request& request) {
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, request.ca_file.c_str());
}

// Every option of one request; false when libcurl could not make the handle.
bool configure(Transfer& transfer) {
    CURL* h = transfer.handle.get();
    if (!h) return false;
    const Request& request = transfer.request;
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // time-outs must not raise signals in threads
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, transfer.detail);
    curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
    set_method(h, request);
    transfer.headers = header_list(request);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, transfer.headers.get());
    set_limits(h, request);
    set_tls(h, request);
    set_pinning(transfer);
    if (request.range_from) {
        transfer.range = std::to_string(*request.range_from) + "-";
        curl_easy_setopt(h, CURLOPT_RANGE, transfer.range.c_str());
    }
    if (request.accept_gzip) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_bytes);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    if (request.should_cancel || request.max_wire_bytes > 0) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    return true;
}

std::string failure_text(CURLcode code, const Transfer& transfer) {
    if (transfer.response.cancelled) return "cancelled";
    if (transfer.refused_address) {
        return "connection to " + *transfer.refused_address + " not allowed";
    }
    if (transfer.wire_too_large || code == CURLE_FILESIZE_EXCEEDED) {
        return "response larger than " + std::to_string(transfer.request.max_wire_bytes) +
               " bytes on the wire";
    }
    if (transfer.body_too_large) {
        return "response body larger than " + std::to_string(transfer.request.max_body_bytes) +
               " bytes";
    }
    std::string text = curl_easy_strerror(code);
    if (transfer.detail[0] != '\0') text += std::string(": ") + transfer.detail;
    return text;
}

// Status, headers and where the answer came from, once the transfer has ended with `code`.
void finish(Transfer& transfer, CURLcode code) {
    Response& response = transfer.response;
    if (!response.chain.empty()) {
        response.status = response.chain.back().status;
        response.headers = response.chain.back().headers;
    }
    if (const char* url = nullptr;
        curl_easy_getinfo(transfer.handle.get(), CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) {
        response.effective_url = url;
    }
    response.timed_out = code == CURLE_OPERATION_TIMEDOUT;
    if (code != CURLE_OK) response.error = failure_text(code, transfer);
}

Response no_handle() {
    Response response;
    response.error = "could not create an HTTP transfer";
    return response;
}

// The result of the one transfer on `multi` once it has ended.
CURLcode finished_code(CURLM* multi) {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE) return message->data.result;
    }
    return CURLE_OK;
}

}  // namespace

void initialise_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string escape_url_component(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 0x0F];
        }
    }
    return out;
}

std::optional<std::string> ResponseHead::header(std::string_view name) const {
    return find_header(headers, name);
}

std::optional<std::string> Response::header(std::string_view name) const {
    return find_header(headers, name);
}

Response perform(const Request& request) {
    initialise_curl_once();
    Response response;
    Transfer transfer(request, response);
    if (!configure(transfer)) return no_handle();
    finish(transfer, curl_easy_perform(transfer.handle.get()));
    return response;
}

StreamingClient::StreamingClient() {
    initialise_curl_once();
    multi_ = curl_multi_init();
    if (!multi_) throw std::runtime_error("could not create an HTTP transfer");
}

StreamingClient::~StreamingClient() { curl_multi_cleanup(static_cast<CURLM*>(multi_)); }

void StreamingClient::stop() {
    stopped_ = true;
    curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

Response StreamingClient::perform(const Request& request, std::chrono::milliseconds idle_timeout) {
    using Clock = std::chrono::steady_clock;
    Response response;
    Transfer transfer(request, response);
    if (!configure(transfer)) return no_handle();
    auto* multi = static_cast<CURLM*>(multi_);
    curl_multi_add_handle(multi, transfer.handle.get());

    CURLcode code = CURLE_OK;
    auto last_activity = Clock::now();
    std::uint64_t bytes_seen = 0;
    while (true) {
        // A stop between this check and the poll below still ends the poll: the wake-up that
        // stop() sends stays pending until a poll takes it.
        if (stopped_) {
            response.cancelled = true;
            break;
        }
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            code = finished_code(multi);
            break;
        }
        const auto now = Clock::now();
        if (transfer.bytes_received != bytes_seen) {
            bytes_seen = transfer.bytes_received;
            last_activity = now;
        }
        // An idle stream costs one blocked poll: it ends for data, for libcurl's own next
        // time-out (libcurl shortens the wait to it), for stop()'s wake-up or when the idle
        // time-out runs out, and never wakes otherwise.
        int wait_ms = LONGEST_POLL_MS;
        if (idle_timeout.count() > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                idle_timeout - (now - last_activity));
            if (left.count() <= 0) {
                response.idle = true;
                break;
            }
            wait_ms = static_cast<int>(
                std::min<std::chrono::milliseconds::rep>(left.count(), LONGEST_POLL_MS));
        }
        curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
    curl_multi_remove_handle(multi, transfer.handle.get());
    finish(transfer, code);
    if (response.cancelled) {
        response.error = "cancelled";
    } else if (response.idle) {
        response.error = "nothing received for " + std::to_string(idle_timeout.count()) + " ms";
    }
    return response;
}

}  // namespace calvadi::http

namespace calvadi::http {
namespace {

// How often a pooled transfer wakes while waiting, so its progress callback reads the cancel flag.
constexpr int POOL_POLL_MS = 40;
// Idle connections the pool keeps open, more than the research workers that share it.
constexpr long POOL_CONNECTIONS = 32;

bool is_loopback(const IpAddress& address) {
    if (address.family == IpAddress::Family::v4) return address.bytes[0] == 127;
    static constexpr std::array<std::uint8_t, 16> V6_LOOPBACK = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                 0, 0, 0, 0, 0, 0, 0, 1};
    const bool v4_mapped = std::all_of(address.bytes.begin(), address.bytes.begin() + 10,
                                       [](std::uint8_t b) { return b == 0; }) &&
                           address.bytes[10] == 0xFF && address.bytes[11] == 0xFF;
    return address.bytes == V6_LOOPBACK || (v4_mapped && address.bytes[12] == 127);
}

}  // namespace

// The share handle and one lock per kind of data it shares, so a thread reading the name cache
// does not wait for one taking a connection.
struct PooledClient::Share {
    CURLSH* handle = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Share*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Share*>(user)->locks[data].unlock();
    }
};

PooledClient::PooledClient(PoolOptions options)
    : options_(std::move(options)), share_(std::make_unique<Share>()) {
    initialise_curl_once();
    share_->handle = curl_share_init();
    if (!share_->handle) throw std::runtime_error("could not create an HTTP connection pool");
    curl_share_setopt(share_->handle, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(share_->handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(share_->handle, CURLSHOPT_USERDATA, share_.get());
    curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

PooledClient::~PooledClient() { curl_share_cleanup(share_->handle); }

Response PooledClient::get(const std::string& url, const std::atomic<bool>* cancel) const {
    Request request{.url = url, .user_agent = options_.user_agent};
    request.timeout = options_.timeout;
    request.connect_timeout = std::min(options_.timeout, request.connect_timeout);
    request.follow_redirects = false;
    request.ca_file = options_.ca_file;
    request.max_body_bytes = options_.max_body_bytes;
    request.should_cancel = [cancel] { return cancel && cancel->load(); };
    if (!starts_with_https(url)) request.may_connect = is_loopback;

    Response response;
    Transfer transfer(request, response);
    if (!configure(transfer)) return no_handle();
    CURL* easy = transfer.handle.get();
    curl_easy_setopt(easy, CURLOPT_SHARE, share_->handle);

    // A multi handle of its own, polled briefly, so the progress callback runs (and reads the
    // cancel flag) even while no byte arrives; the connections live in the share.
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                                &curl_multi_cleanup);
    if (!multi) return no_handle();
    // A multi handle with one transfer would keep at most 4 connections in the shared cache and
    // close the others: the pool's bound is its own.
    curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, POOL_CONNECTIONS);
    curl_multi_add_handle(multi.get(), easy);
    CURLcode code = CURLE_OK;
    while (true) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            code = finished_code(multi.get());
            break;
        }
        curl_multi_poll(multi.get(), nullptr, 0, POOL_POLL_MS, nullptr);
    }
    curl_multi_remove_handle(multi.get(), easy);
    finish(transfer, code);
    return response;
}

}  // namespace calvadi::http
