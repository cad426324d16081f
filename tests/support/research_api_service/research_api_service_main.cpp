// research-api-service: the research API stand-in as a program, for tests that drive the real
// application from outside. Listens on 127.0.0.1 and prints the base URLs of PubMed, Europe PMC,
// ClinicalTrials.gov and GDELT on four lines, and with --https a fifth line naming the
// certificate file a client must trust. Then it reads one JSON command per line on standard input
// and answers each with one JSON line:
//
//   {"command": "fault", "path": "/entrez/eutils", "name": "status_429", "responses": 1}
//   {"command": "fault", "path": "/api/v2/doc/doc", "name": "stall"}    (until cleared)
//   {"command": "clear", "path": "/api/v2/doc/doc"}                      (no path: every fault)
//   {"command": "requests"}  -> {"ok": true, "requests": ["GET /entrez/... HTTP/1.1", ...],
//                                "connections": 2}
//   {"command": "stop"}                                                  (so does end of input)
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "base/json_writer.h"
#include "base/text.h"
#include "support/range_server/command_loop.h"
#include "support/research_api_service.h"

namespace {

using calvadi::json::Json;
using calvadi::testing::ResearchApiService;
using calvadi::testing::ResearchApiServiceOptions;

constexpr const char* USAGE =
    "usage: research-api-service [--https] [--port N] [--retry-after S] [--delay-ms N] "
    "[--stall-ms N]\n";

std::optional<ResearchApiServiceOptions> parse(int argc, char** argv) {
    ResearchApiServiceOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--https") {
            options.https = true;
            continue;
        }
        if (i + 1 >= argc) return std::nullopt;
        const auto number = calvadi::parse_whole_number(argv[++i]);
        if (!number || *number < 0) return std::nullopt;
        if (flag == "--port" && *number < 65536) {
            options.port = static_cast<std::uint16_t>(*number);
        } else if (flag == "--retry-after" && *number < 86'400) {
            options.retry_after_seconds = static_cast<int>(*number);
        } else if (flag == "--delay-ms") {
            options.fault_delay = std::chrono::milliseconds(*number);
        } else if (flag == "--stall-ms") {
            options.stall = std::chrono::milliseconds(*number);
        } else {
            return std::nullopt;
        }
    }
    return options;
}

// Carries out one command; the reply, and whether to go on.
std::pair<Json, bool> perform(ResearchApiService& service, const Json& command) {
    const std::string name = command.value("command", "");
    if (name == "fault") {
        const auto fault = calvadi::testing::research_fault_from_name(command.value("name", ""));
        if (!fault) return {{{"ok", false}, {"error", "unknown fault"}}, true};
        service.set_fault(command.value("path", "/"), *fault,
                          command.value("responses", ResearchApiService::ALWAYS));
        return {{{"ok", true}}, true};
    }
    if (name == "clear") {
        if (command.contains("path")) {
            service.clear_fault(command["path"].get<std::string>());
        } else {
            service.clear_faults();
        }
        return {{{"ok", true}}, true};
    }
    if (name == "requests") {
        Json lines = Json::array();
        for (const auto& request : service.requests()) lines.push_back(request.request_line);
        return {{{"ok", true}, {"requests", lines}, {"connections", service.connections()}}, true};
    }
    if (name == "stop") return {{{"ok", true}}, false};
    return {{{"ok", false}, {"error", "unknown command"}}, true};
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    try {
        ResearchApiService service(*options);
        std::cout << service.pubmed_base() << '\n'
                  << service.europepmc_base() << '\n'
                  << service.ctgov_base() << '\n'
                  << service.gdelt_base() << '\n';
        if (options->https) std::cout << service.ca_file() << '\n';
        std::cout << std::flush;
        calvadi::testing::run_command_loop(
            [&](const Json& command) { return perform(service, command); });
    } catch (const std::exception& error) {
        std::fprintf(stderr, "research-api-service: %s\n", error.what());
        return 1;
    }
    return 0;
}
