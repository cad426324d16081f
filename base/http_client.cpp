#include "base/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/text.h"

namespace calvadi::http {
namespace {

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

void initialise_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the libcurl callbacks share for one transfer.
struct Transfer {
    const Request& request;
    Response& response;
    std::optional<ResponseHead> open_head;  // a head whose blank line has not arrived yet
    bool body_too_large = false;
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

// Returning fewer bytes than offered makes libcurl stop with a write error.
std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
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

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (transfer.request.should_cancel && transfer.request.should_cancel()) {
        transfer.response.cancelled = true;
        return 1;
    }
    return 0;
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
}

std::string failure_text(CURLcode code, const char* detail, const Transfer& transfer) {
    if (transfer.response.cancelled) return "cancelled";
    if (transfer.body_too_large) {
        return "response body larger than " + std::to_string(transfer.request.max_body_bytes) +
               " bytes";
    }
    std::string text = curl_easy_strerror(code);
    if (*detail != '\0') text += std::string(": ") + detail;
    return text;
}

}  // namespace

std::optional<std::string> ResponseHead::header(std::string_view name) const {
    return find_header(headers, name);
}

std::optional<std::string> Response::header(std::string_view name) const {
    return find_header(headers, name);
}

Response perform(const Request& request) {
    initialise_curl_once();
    Response response;
    EasyHandle handle(curl_easy_init());
    if (!handle) {
        response.error = "could not create an HTTP transfer";
        return response;
    }
    CURL* h = handle.get();
    Transfer transfer{.request = request, .response = response, .open_head = std::nullopt};
    char detail[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // time-outs must not raise signals in threads
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
    set_method(h, request);
    HeaderList headers = header_list(request);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    set_limits(h, request);
    const std::string range = request.range_from ? std::to_string(*request.range_from) + "-" : "";
    if (request.range_from) curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    if (!request.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_bytes);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    if (request.should_cancel) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode code = curl_easy_perform(h);
    if (!response.chain.empty()) {
        response.status = response.chain.back().status;
        response.headers = response.chain.back().headers;
    }
    if (const char* url = nullptr;
        curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) {
        response.effective_url = url;
    }
    if (code != CURLE_OK) response.error = failure_text(code, detail, transfer);
    return response;
}

}  // namespace calvadi::http
