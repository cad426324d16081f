// feed-host: the HTTPS feed publisher stand-in as a program, for tests that drive the real
// application from outside. Serves a folder (--dir, tests/fixtures/feeds by default) on 127.0.0.1
// and prints its base URL and the certificate file a client must trust on two lines. Faults are
// set with --fault PATH NAME [SIZE] at start, or with one JSON command per line on standard
// input, each answered with one JSON line:
//
//   {"command": "fault", "path": "/news.xml", "name": "redirect_chain", "size": 3}
//   {"command": "clear", "path": "/news.xml"}
//   {"command": "stop"}                                   (so does the end of input)
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_writer.h"
#include "base/text.h"
#include "support/feed_host.h"
#include "support/range_server/command_loop.h"

namespace {

using calvadi::json::Json;
using calvadi::testing::FaultSpec;
using calvadi::testing::FeedHost;
using calvadi::testing::FeedHostOptions;

constexpr const char* USAGE =
    "usage: feed-host [--dir DIR] [--drip-ms N] [--fault PATH NAME [SIZE]]...\n";

struct Arguments {
    FeedHostOptions options;
    std::vector<std::pair<std::string, FaultSpec>> faults;
};

std::optional<FaultSpec> fault_of(const std::string& name, long long size) {
    const auto kind = calvadi::testing::feed_fault_from_name(name);
    if (!kind || size < 0) return std::nullopt;
    return FaultSpec{.kind = *kind, .size = static_cast<std::size_t>(size)};
}

std::optional<Arguments> parse(int argc, char** argv) {
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        if (flag == "--dir") {
            arguments.options.dir = argv[++i];
        } else if (flag == "--drip-ms") {
            const auto number = calvadi::parse_whole_number(argv[++i]);
            if (!number || *number <= 0) return std::nullopt;
            arguments.options.drip_interval = std::chrono::milliseconds(*number);
        } else if (flag == "--fault" && i + 2 < argc) {
            const std::string path = argv[++i];
            const std::string name = argv[++i];
            long long size = 0;
            if (i + 1 < argc && !std::string(argv[i + 1]).starts_with("--")) {
                const auto number = calvadi::parse_whole_number(argv[++i]);
                if (!number) return std::nullopt;
                size = *number;
            }
            const auto fault = fault_of(name, size);
            if (!fault) return std::nullopt;
            arguments.faults.emplace_back(path, *fault);
        } else {
            return std::nullopt;
        }
    }
    return arguments;
}

// Carries out one command; the reply, and whether to go on.
std::pair<Json, bool> perform(FeedHost& host, const Json& command) {
    const std::string name = command.value("command", "");
    if (name == "fault") {
        const auto fault = fault_of(command.value("name", ""), command.value("size", 0LL));
        if (!fault) return {{{"ok", false}, {"error", "unknown fault"}}, true};
        host.set_fault(command.value("path", "/"), *fault);
        return {{{"ok", true}}, true};
    }
    if (name == "clear") {
        host.clear_fault(command.value("path", "/"));
        return {{{"ok", true}}, true};
    }
    if (name == "stop") return {{{"ok", true}}, false};
    return {{{"ok", false}, {"error", "unknown command"}}, true};
}

}  // namespace

int main(int argc, char** argv) {
    const auto arguments = parse(argc, argv);
    if (!arguments) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    try {
        FeedHost host(arguments->options);
        for (const auto& [path, fault] : arguments->faults) host.set_fault(path, fault);
        std::cout << host.base_url() << '\n' << host.ca_file() << '\n' << std::flush;
        calvadi::testing::run_command_loop(
            [&](const Json& command) { return perform(host, command); });
    } catch (const std::exception& error) {
        std::fprintf(stderr, "feed-host: %s\n", error.what());
        return 1;
    }
    return 0;
}
