// The HTTP front on its own, with small routes of the test's making, over real loopback sockets.
#include "server/http_server.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace calvadi::server {
namespace {

using namespace std::chrono_literals;

// A raw client connection: requests go out exactly as written, answers are read by their
// Content-Length.
class RawConnection {
  public:
    explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect");
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void send(const std::string& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    struct Answer {
        int status;
        std::string body;
    };
    // The next answer, or std::nullopt when none comes within `timeout`.
    std::optional<Answer> answer(std::chrono::milliseconds timeout = 5s) {
        while (true) {
            const auto head_end = data_.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                const auto length_at = data_.find("Content-Length: ");
                const std::size_t length =
                    length_at < head_end ? std::stoul(data_.substr(length_at + 16)) : 0;
                if (data_.size() >= head_end + 4 + length) {
                    Answer answer{std::stoi(data_.substr(9, 3)),
                                  data_.substr(head_end + 4, length)};
                    data_.erase(0, head_end + 4 + length);
                    return answer;
                }
            }
            if (!read_more(timeout)) return std::nullopt;
        }
    }
    // True when the server closes the connection within `timeout` with nothing more to say.
    bool closed(std::chrono::milliseconds timeout = 5s) {
        return data_.empty() && !read_more(timeout) && eof_;
    }

  private:
    bool read_more(std::chrono::milliseconds timeout) {
        pollfd poll_fd{fd_, POLLIN, 0};
        if (::poll(&poll_fd, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        data_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    std::string data_;
    bool eof_ = false;
};

std::string request(const std::string& method, const std::string& path,
                    const std::string& body = "", bool with_length = false) {
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!body.empty() || with_length)
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

// Serves `http` on a free port for the life of the object.
class Serving {
  public:
    explicit Serving(HttpServer& http) : http_(http), port_(http.bind_to_any_port("127.0.0.1")) {
        thread_ = std::thread([this] { served_ = http_.listen_after_bind(); });
        while (!http_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~Serving() { stop(); }
    bool stop() {
        if (thread_.joinable()) {
            http_.stop();
            thread_.join();
        }
        return served_;
    }
    int port() const { return port_; }

  private:
    HttpServer& http_;
    int port_;
    bool served_ = false;
    std::thread thread_;
};

std::size_t entries_in(const char* folder) {
    std::size_t count = 0;
    DIR* dir = ::opendir(folder);
    while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
    return count;
}

TEST(HttpServer, BodiesAreReadUpToTheRouteCapAndRefusedBeyondIt) {
    HttpServer http;
    http.post(
        "/echo",
        [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.body, "text/plain");
        },
        16);
    http.get("/plain", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("plain", "text/plain");
    });
    Serving serving(http);

    RawConnection keep(serving.port());
    keep.send(request("POST", "/echo", "sixteen bytes..."));
    auto answer = keep.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "sixteen bytes...");
    keep.send(request("POST", "/echo", "", true));  // an empty body keeps the connection
    EXPECT_EQ(keep.answer()->body, "");
    keep.send(request("GET", "/plain"));
    EXPECT_EQ(keep.answer()->body, "plain");

    for (const std::string& refused :
         {request("POST", "/echo", "seventeen bytes.."), request("GET", "/plain", "a body")}) {
        RawConnection connection(serving.port());
        connection.send(refused + request("GET", "/plain"));
        answer = connection.answer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 413);
        EXPECT_TRUE(connection.closed()) << "nothing after the refusal is read or answered";
    }
}

TEST(HttpServer, ASlowHandlerHoldsUpOnlyItsOwnConnectionWhoseAnswersStayInOrder) {
    HttpServer http;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    http.get("/slow", [released](const httplib::Request&, httplib::Response& res) {
        released.wait();
        res.set_content("slow", "text/plain");
    });
    http.get("/quick", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("quick", "text/plain");
    });
    Serving serving(http);

    RawConnection pipelined(serving.port());
    pipelined.send(request("GET", "/slow") + request("GET", "/quick"));
    RawConnection other(serving.port());
    other.send(request("GET", "/quick"));
    const auto quick = other.answer();
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->body, "quick");
    EXPECT_FALSE(pipelined.answer(200ms)) << "the second request is not answered before the first";

    release.set_value();
    const auto first = pipelined.answer();
    const auto second = pipelined.answer();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "slow");
    EXPECT_EQ(second->body, "quick");
}

TEST(HttpServer, GuardRoutesAndFailuresEachGetTheirAnswer) {
    HttpServer http;
    http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("X-Key") == "right") return false;
        res.status = 401;
        res.set_content("unauthorized", "text/plain");
        return true;
    });
    http.get(R"(/items/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("item " + req.matches[1].str() + " " + req.get_param_value("q"),
                        "text/plain");
    });
    http.get("/fails", [](const httplib::Request&, httplib::Response&) {
        throw std::runtime_error("broken");
    });
    http.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
            res.status = 500;
            res.set_content("failed", "text/plain");
        });
    http.set_post_routing_handler(
        [](const httplib::Request&, httplib::Response& res) { res.set_header("X-After", "yes"); });
    Serving serving(http);

    RawConnection connection(serving.port());
    const auto with_key = [](const std::string& method, const std::string& path) {
        return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Key: right\r\n\r\n";
    };
    const std::pair<std::string, RawConnection::Answer> exchanges[] = {
        {request("GET", "/items/7"), {401, "unauthorized"}},
        {with_key("GET", "/items/7?q=a%20b+c"), {200, "item 7 a b c"}},
        {with_key("GET", "/items/x"), {404, ""}},
        {with_key("POST", "/items/7"), {405, ""}},
        {with_key("GET", "/fails"), {500, "failed"}},
    };
    // One connection throughout: none of these answers closes it.
    for (const auto& [sent, expected] : exchanges) {
        connection.send(sent);
        const auto answer = connection.answer();
        ASSERT_TRUE(answer) << sent;
        EXPECT_EQ(answer->status, expected.status) << sent;
        EXPECT_EQ(answer->body, expected.body) << sent;
    }
}

TEST(HttpServer, AKnownPathAskedWithAnotherMethodIsToldWhichItTakes) {
    HttpServer http;
    const auto ok = [](const httplib::Request&, httplib::Response& res) {
        res.set_content("ok", "text/plain");
    };
    http.get("/health", ok);
    http.get(R"(/items/(\d+))", ok);
    http.del(R"(/items/(\d+))", ok);
    http.post("/items", ok, 100);
    http.get(R"(/items/(\w+))", ok);  // overlaps the first items route: GET is listed once
    Serving serving(http);

    httplib::Client client("127.0.0.1", serving.port());
    struct Case {
        std::string method, path;
        int status;
        std::string allow;  // empty: no Allow header
    };
    const Case cases[] = {
        {"POST", "/health", 405, "GET, HEAD"},  {"DELETE", "/health", 405, "GET, HEAD"},
        {"PUT", "/items/7", 405, "GET, HEAD, DELETE"}, {"GET", "/items", 405, "POST"},
        {"POST", "/nowhere", 404, ""},          {"GET", "/health", 200, ""},
        {"DELETE", "/items/x", 405, "GET, HEAD"},
    };
    for (const Case& c : cases) {
        httplib::Request request;
        request.method = c.method;
        request.path = c.path;
        if (c.method == "POST" || c.method == "PUT") request.body = "{}";
        const auto response = client.send(request);
        ASSERT_TRUE(response) << c.method << " " << c.path;
        EXPECT_EQ(response->status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(response->get_header_value("Allow"), c.allow) << c.method << " " << c.path;
    }
}

TEST(HttpServer, StoppingLeavesNoThreadOrDescriptorBehind) {
    const std::size_t threads_before = entries_in("/proc/self/task");
    const std::size_t descriptors_before = entries_in("/proc/self/fd");
    {
        HttpServer http;
        http.get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("ok", "text/plain");
        });
        Serving serving(http);
        RawConnection idle(serving.port());
        RawConnection used(serving.port());
        used.send(request("GET", "/"));
        ASSERT_TRUE(used.answer());
        EXPECT_TRUE(serving.stop());
        EXPECT_TRUE(idle.closed());
    }
    EXPECT_EQ(entries_in("/proc/self/task"), threads_before);
    EXPECT_EQ(entries_in("/proc/self/fd"), descriptors_before);

    HttpServer never_served;
    never_served.stop();
    never_served.bind_to_any_port("127.0.0.1");
    EXPECT_TRUE(never_served.listen_after_bind()) << "a stop before serving ends it at once";
}

}  // namespace
}  // namespace calvadi::server
