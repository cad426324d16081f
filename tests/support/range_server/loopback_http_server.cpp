#include "support/range_server/loopback_http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/text.h"

namespace calvadi::testing {
namespace {

// Both the daemon's block size for a reply and the most a single read hands over.
constexpr std::size_t BLOCK_BYTES = 16 * 1024;

// The body of one reply, handed to libmicrohttpd, which frees it when the reply is done.
struct BodySource {
    std::string body;
    std::uint64_t end = 0;  // where the reader stops: the body's size, or the cut
    bool cut = false;
    std::uint64_t bytes_per_second = 0;
    const std::atomic<bool>* stopping = nullptr;

    // Sleeps in short slices, so that stopping the server never waits behind a slow reply.
    void pace(std::size_t bytes) const {
        // Only called with a non-zero rate: 16,384 bytes at 8,192 bytes a second is 2,000,000
        // microseconds, slept as 100 slices of 20 ms.
        auto left = std::chrono::microseconds(bytes * 1'000'000 / bytes_per_second);
        while (left.count() > 0 && !*stopping) {
            const auto slice = std::min(left, std::chrono::microseconds(20'000));
            std::this_thread::sleep_for(slice);
            left -= slice;
        }
    }

    // position counts the body bytes already sent. Once it reaches end, a cut reply ends with an
    // error, so the connection closes short of the announced Content-Length.
    static ssize_t read(void* cls, std::uint64_t position, char* buffer, std::size_t max) {
        const auto& source = *static_cast<BodySource*>(cls);
        if (*source.stopping) return MHD_CONTENT_READER_END_WITH_ERROR;
        if (position >= source.end) {
            return source.cut ? MHD_CONTENT_READER_END_WITH_ERROR
                              : MHD_CONTENT_READER_END_OF_STREAM;
        }
        // E.g. with end 1,000 at position 900, the read gives 100 bytes even when max is larger.
        const std::size_t count = static_cast<std::size_t>(
            std::min<std::uint64_t>({max, BLOCK_BYTES, source.end - position}));
        if (source.bytes_per_second > 0) source.pace(count);
        std::memcpy(buffer, source.body.data() + position, count);
        return static_cast<ssize_t>(count);
    }

    // Takes ownership back so that the source is deleted when the daemon is done with it.
    static void release(void* cls) { std::unique_ptr<BodySource>(static_cast<BodySource*>(cls)); }
};

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* name, const char* value) {
    auto& headers = *static_cast<std::map<std::string, std::string>*>(cls);
    // A repeated header keeps its first value, and a missing value is stored as empty.
    headers.emplace(to_lower(name), value != nullptr ? value : "");
    return MHD_YES;
}

MHD_Result send_reply(MHD_Connection* connection, StandInReply reply,
                      const std::atomic<bool>& stopping) {
    auto source = std::make_unique<BodySource>();
    // A cut past the body's end is clamped yet still marked as a cut: cut_after 5,000 on a
    // 1,000-byte body sends all 1,000 bytes, then ends with an error.
    source->end = reply.cut_after ? std::min<std::uint64_t>(*reply.cut_after, reply.body.size())
                                  : reply.body.size();
    source->cut = reply.cut_after.has_value();
    source->bytes_per_second = reply.bytes_per_second;
    source->stopping = &stopping;
    const std::uint64_t size = reply.body.size();
    source->body = std::move(reply.body);
    MHD_Response* response = MHD_create_response_from_callback(size, BLOCK_BYTES, &BodySource::read,
                                                               source.get(), &BodySource::release);
    // On this failure the unique_ptr still owns the source and frees it.
    if (response == nullptr) return MHD_NO;
    source.release();  // owned by the response from here on
    for (const auto& [name, value] : reply.headers) {
        MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    const MHD_Result queued = MHD_queue_response(connection, reply.status, response);
    // Drops this function's reference; the queued response stays with the connection.
    MHD_destroy_response(response);
    return queued;
}

MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                      const char*, const char* upload_data, std::size_t* upload_size,
                      void** context) {
    const auto& server = *static_cast<const LoopbackHttpServer*>(cls);
    // First call for a request: no upload has been read yet, and returning now lets the daemon go
    // on to the body.
    if (*context == nullptr) {
        auto request = std::make_unique<StandInRequest>();
        request->method = method;
        request->path = url;
        MHD_get_connection_values(connection, MHD_HEADER_KIND, &collect_header, &request->headers);
        *context = request.release();  // freed in on_completed
        return MHD_YES;
    }
    auto& request = *static_cast<StandInRequest*>(*context);
    // Each uploaded chunk is appended and marked as consumed by zeroing its size.
    if (*upload_size > 0) {
        request.body.append(upload_data, *upload_size);
        *upload_size = 0;
        return MHD_YES;
    }
    // The final call, with the whole body in hand.
    try {
        return send_reply(connection, server.handle(request), server.stopping());
    } catch (const std::exception&) {
        return MHD_NO;  // closes the connection: the test sees a broken server
    }
}

void on_completed(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    // Runs however the request ended, so the StandInRequest from the first call is freed even when
    // no reply was queued.
    std::unique_ptr<StandInRequest>(static_cast<StandInRequest*>(*context));
    *context = nullptr;
}

}  // namespace

std::optional<std::string> StandInRequest::header(const std::string& lower_case_name) const {
    const auto it = headers.find(lower_case_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler, std::uint16_t port,
                                       std::optional<TlsIdentity> tls)
    : handler_(std::move(handler)), tls_(std::move(tls)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<MHD_OptionItem> options = {
        {MHD_OPTION_SOCK_ADDR, 0, &address},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&on_completed), nullptr},
    };
    // A thread per connection: a throttled reply must not hold up the other requests.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION;
    if (tls_) {
        flags |= MHD_USE_TLS;
        // Passed as C strings, so the PEM text needs a terminating NUL, which std::string::data
        // provides.
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, tls_->key_pem.data()});
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, tls_->cert_pem.data()});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &on_request, this, MHD_OPTION_ARRAY,
                               options.data(), MHD_OPTION_END);
    if (daemon_ == nullptr) throw std::runtime_error("could not start the loopback HTTP server");
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    // With port 0, the bound port is read back from the daemon; if that fails, the requested value
    // is kept.
    port_ = info != nullptr ? info->port : port;
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // Set first so that reads in progress, paced ones included, stop before MHD_stop_daemon waits
    // for the connection threads.
    stopping_ = true;
    MHD_stop_daemon(daemon_);
}

std::string LoopbackHttpServer::url() const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

}  // namespace calvadi::testing
