// calvadi-test-server: the real application, served as `calvadi --server-only --port N` serves
// it, with one difference: subscribed feeds are read under the loopback policy of the feed
// reader's tests, so a feed on the feed-host stand-in (127.0.0.1, its port, its certificate
// authority) can be fetched. The program itself always builds the strict policy; this one exists
// only here, chosen on this program's command line:
//
//   calvadi-test-server --feed-port 40123 --feed-ca /tmp/feed-host/ca.pem --server-only --port 0
//
// Every other argument is calvadi's own.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "launcher/run.h"
#include "support/loopback_feed_policy.h"

namespace {

constexpr const char* USAGE =
    "usage: calvadi-test-server --feed-port N --feed-ca FILE [calvadi's arguments]\n";

struct Arguments {
    std::uint16_t feed_port = 0;
    std::string feed_ca;
    std::vector<std::string> rest;  // passed on to calvadi's own command line
};

std::optional<Arguments> parse(int argc, char** argv) {
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--feed-port" && i + 1 < argc) {
            const auto number = calvadi::parse_whole_number(argv[++i]);
            if (!number || *number <= 0 || *number > 65535) return std::nullopt;
            arguments.feed_port = static_cast<std::uint16_t>(*number);
        } else if (flag == "--feed-ca" && i + 1 < argc) {
            arguments.feed_ca = argv[++i];
        } else {
            arguments.rest.push_back(flag);
        }
    }
    if (arguments.feed_port == 0 || arguments.feed_ca.empty()) return std::nullopt;
    return arguments;
}

}  // namespace

int main(int argc, char** argv) {
    const auto arguments = parse(argc, argv);
    if (!arguments) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    return calvadi::launcher::run_calvadi_with(
        arguments->rest, [&](calvadi::config::Config config, std::string token) {
            return calvadi::server::create_app(
                std::move(config), std::move(token),
                calvadi::testing::loopback_feed_policy(arguments->feed_port, arguments->feed_ca));
        });
}
