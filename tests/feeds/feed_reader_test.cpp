#include "feeds/feed_reader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "support/feed_host.h"
#include "support/loopback_feed_policy.h"
#include "support/test_support.h"

namespace calvadi::feeds {
namespace {

using testing::FaultSpec;
using testing::FeedFault;
using testing::FeedHost;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::size_t MAX_BYTES = 2'097'152;
const std::string NEWS =
    "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Local news</title>"
    "<item><title>Water advisory</title><link>https://example.org/water</link></item>"
    "</channel></rss>";

// Answers every name with one script entry per call in turn (the last repeats) and counts calls.
class ScriptedResolver final : public Resolver {
  public:
    explicit ScriptedResolver(std::vector<std::string> answers) : answers_(std::move(answers)) {}

    std::vector<IpAddress> resolve(const std::string&, std::uint16_t) const override {
        const std::size_t call = calls++;
        return {*IpAddress::parse(answers_[std::min(call, answers_.size() - 1)])};
    }

    mutable std::atomic<std::size_t> calls{0};

  private:
    std::vector<std::string> answers_;
};

// A listener on an address of our choosing that reports whether anybody connected.
class WatchingListener {
  public:
    WatchingListener(const char* address, std::uint16_t port)
        : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        inet_pton(AF_INET, address, &where.sin_addr);
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
            listen(fd_, 8) != 0)
            throw std::runtime_error("cannot listen");
    }
    ~WatchingListener() { close(fd_); }

    bool connected() const {
        const int client = accept(fd_, nullptr, nullptr);
        if (client < 0) return false;
        close(client);
        return true;
    }

  private:
    int fd_;
};

class FeedReaderTest : public ::testing::Test {
  protected:
    FeedReaderTest() { dir_.write("news.xml", NEWS); }

    FeedReader loopback_reader(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        return FeedReader(testing::loopback_feed_policy(host_.port(), host_.ca_file(),
                                                        std::make_shared<SystemResolver>(),
                                                        timeout));
    }

    testing::TempDir dir_;
    FeedHost host_{{.dir = dir_.path(), .drip_interval = std::chrono::milliseconds(20)}};
};

TEST_F(FeedReaderTest, ReadsAFeedWithTheAdvertisedHeaders) {
    const Json result = loopback_reader().fetch_feed(host_.url("/news.xml"));
    ASSERT_TRUE(result["ok"]) << result.dump();
    EXPECT_TRUE(result["error"].is_null());
    EXPECT_EQ(result["title"], "Local news");
    ASSERT_EQ(result["items"].size(), 1u);
    EXPECT_EQ(result["items"][0]["link"], "https://example.org/water");
    EXPECT_GE(result["took_ms"].get<long>(), 0);

    const auto requests = host_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_THAT(*requests[0].header("user-agent"), StartsWith("Calvadi/0.6 (+https://"));
    EXPECT_THAT(*requests[0].header("user-agent"), ::testing::EndsWith("; feed reader)"));
    EXPECT_EQ(requests[0].header("accept"),
              "application/rss+xml, application/atom+xml, application/xml, text/xml");
    EXPECT_EQ(requests[0].header("accept-encoding"), "gzip");
}

// Each publisher misbehaviour and the answer it gets; `requests` counts what reached the host.
TEST_F(FeedReaderTest, AnswersEveryPublisherFaultWithItsText) {
    const std::string too_large = "feed larger than 2048 KB";
    struct Case {
        FaultSpec fault;
        std::string error;  // empty: the feed is read
        std::size_t requests;
    };
    const Case cases[] = {
        {{FeedFault::redirect_chain, 3}, "", 4},
        {{FeedFault::redirect_chain, 4}, "too many redirects", 4},
        {{FeedFault::redirect_to_http}, "feeds must use https://", 1},
        {{FeedFault::redirect_to_other},
         "127.0.0.2 resolves to a non-public address (127.0.0.2); feeds must point at the public "
         "internet",
         1},
        {{FeedFault::redirect_no_location}, "redirect with no destination (302)", 1},
        {{FeedFault::status, 404}, "HTTP 404", 1},
        {{FeedFault::status, 503}, "HTTP 503", 1},
        {{FeedFault::sized_body, MAX_BYTES}, "", 1},
        {{FeedFault::sized_body, MAX_BYTES + 1}, too_large, 1},
        {{FeedFault::lying_length, MAX_BYTES + 1}, too_large, 1},
        {{FeedFault::gzip}, "", 1},
        {{FeedFault::not_gzip}, "feed is not valid gzip", 1},
        {{FeedFault::gzip_bomb}, too_large, 1},
    };
    for (const Case& c : cases) {
        FeedHost host({.dir = dir_.path()});
        host.set_fault("/news.xml", c.fault);
        const FeedReader reader(testing::loopback_feed_policy(host.port(), host.ca_file()));
        const Json result = reader.fetch_feed(host.url("/news.xml"));
        const std::string label = "fault " + std::to_string(static_cast<int>(c.fault.kind)) +
                                  " size " + std::to_string(c.fault.size) + ": " + result.dump();
        if (c.error.empty()) {
            EXPECT_TRUE(result["ok"]) << label;
            EXPECT_FALSE(result["items"].empty()) << label;
        } else {
            EXPECT_FALSE(result["ok"]) << label;
            EXPECT_EQ(result["error"], c.error) << label;
            EXPECT_EQ(result["items"], Json::array()) << label;
            EXPECT_EQ(result["title"], "") << label;
        }
        EXPECT_EQ(host.requests().size(), c.requests) << label;
    }
}

TEST_F(FeedReaderTest, StrictPolicyRefusesPlainHttpAndLoopbackBeforeAnyRequest) {
    const std::string port = std::to_string(host_.port());
    const struct {
        std::string url;
        std::string error;
    } cases[] = {
        {"http://127.0.0.1:" + port + "/news.xml", "feeds must use https://"},
        {"HTTP://example.org/feed.xml", "feeds must use https://"},
        {"ftp://example.org/feed.xml", "feeds must use https://"},
        {"https://127.0.0.1:" + port + "/news.xml", "non-public address (127.0.0.1)"},
        {"https://127.1:" + port + "/news.xml", "non-public address (127.0.0.1)"},
        {"https://2130706433:" + port + "/news.xml", "non-public address (127.0.0.1)"},
        {"https://[::1]:" + port + "/news.xml", "non-public address (::1)"},
        {"https://[::ffff:127.0.0.1]:" + port + "/news.xml",
         "non-public address (::ffff:127.0.0.1)"},
    };
    const FeedReader strict;
    for (const auto& c : cases) {
        const Json result = strict.fetch_feed(c.url);
        EXPECT_FALSE(result["ok"]) << c.url;
        EXPECT_THAT(result["error"].get<std::string>(), HasSubstr(c.error)) << c.url;
    }
    EXPECT_TRUE(host_.requests().empty());
}

// The name is resolved once per hop, by the guard; the connection uses the checked address even
// when a second lookup would have answered another one, and even for a name nobody else knows.
TEST_F(FeedReaderTest, ConnectsOnlyToTheAddressItChecked) {
    WatchingListener elsewhere("127.0.0.2", host_.port());
    auto resolver = std::make_shared<ScriptedResolver>(std::vector<std::string>{
        "127.0.0.1", "127.0.0.2"});
    const FeedReader reader(testing::loopback_feed_policy(host_.port(), host_.ca_file(), resolver));

    const Json result =
        reader.fetch_feed("https://rebind.invalid:" + std::to_string(host_.port()) + "/news.xml");

    EXPECT_EQ(resolver->calls.load(), 1u);
    EXPECT_FALSE(elsewhere.connected());
    // The stand-in's certificate names 127.0.0.1 only, so reaching it by name ends in the TLS
    // name check: proof the connection went to the pinned address without a lookup of its own.
    EXPECT_FALSE(result["ok"]);
    EXPECT_THAT(result["error"].get<std::string>(), HasSubstr("'rebind.invalid'"));
    EXPECT_THAT(result["error"].get<std::string>(), ::testing::Not(HasSubstr("resolve")));
}

TEST_F(FeedReaderTest, EveryHopIsCheckedAgain) {
    auto resolver =
        std::make_shared<ScriptedResolver>(std::vector<std::string>{"127.0.0.1", "127.0.0.2"});
    host_.set_fault("/news.xml", {FeedFault::redirect_chain, 1});
    const FeedReader reader(testing::loopback_feed_policy(host_.port(), host_.ca_file(), resolver));

    const Json result = reader.fetch_feed(host_.url("/news.xml"));

    // An address literal needs no lookup; the fake resolver still answers for it.
    EXPECT_FALSE(result["ok"]);
    EXPECT_THAT(result["error"].get<std::string>(), HasSubstr("non-public address (127.0.0.2)"));
    EXPECT_EQ(resolver->calls.load(), 2u);
    EXPECT_EQ(host_.requests().size(), 1u);
}

TEST_F(FeedReaderTest, SlowAndSilentPublishersEndAtTheTimeOut) {
    using Clock = std::chrono::steady_clock;
    const auto timeout = std::chrono::milliseconds(1'000);
    for (const FeedFault fault : {FeedFault::slow_drip, FeedFault::no_answer}) {
        host_.set_fault("/news.xml", {fault});
        const auto started = Clock::now();
        const Json result = loopback_reader(timeout).fetch_feed(host_.url("/news.xml"));
        const auto took = Clock::now() - started;
        EXPECT_FALSE(result["ok"]);
        EXPECT_THAT(result["error"].get<std::string>(), StartsWith("could not reach the feed: "));
        EXPECT_GE(took, timeout);
        EXPECT_LT(took, timeout + std::chrono::seconds(3));
    }
}

}  // namespace
}  // namespace calvadi::feeds
