// signed-alert-service: the signed alert service stand-in as a program, for tests that drive the
// real application from outside (the page tests). Listens on 127.0.0.1 and prints its base URL
// and the trust root's public key (64 hex characters) on two lines, and with --https a third
// line naming the certificate file a client must trust. Then it reads one JSON command per line
// on standard input and answers each with one JSON line:
//
//   {"command": "publish", "region": "US", "overrides": {"severity": "Extreme"}}
//       -> {"ok": true, "seq": 1, "key_id": "key-1"}
//   {"command": "fault", "name": "bad_signature", "on": true}      (or "responses": 2)
//   {"command": "rotate"}                                          -> {"ok": true, "key_id":
//   "key-2"}
//   {"command": "stop"}                                            (so does the end of input)
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "base/text.h"
#include "support/range_server/command_loop.h"
#include "support/signed_alert_service.h"

namespace {

using calvadi::json::Json;
using calvadi::testing::SignedAlertService;
using calvadi::testing::SignedAlertServiceOptions;

constexpr const char* USAGE =
    "usage: signed-alert-service [--https] [--port N] [--keepalive-ms N] [--drop-after N]\n";

std::optional<SignedAlertServiceOptions> parse(int argc, char** argv) {
    SignedAlertServiceOptions options;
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
        } else if (flag == "--keepalive-ms" && *number > 0) {
            options.keepalive_interval = std::chrono::milliseconds(*number);
        } else if (flag == "--drop-after" && *number > 0) {
            options.drop_after_events = static_cast<std::size_t>(*number);
        } else {
            return std::nullopt;
        }
    }
    return options;
}

// Carries out one command; the reply, and whether to go on.
std::pair<Json, bool> perform(SignedAlertService& service, const Json& command) {
    const std::string name = command.value("command", "");
    if (name == "publish") {
        const auto event = service.publish(command.value("region", "US"),
                                           command.value("overrides", Json::object()));
        return {{{"ok", true}, {"seq", event.seq}, {"key_id", event.key_id}}, true};
    }
    if (name == "fault") {
        const auto fault = calvadi::testing::fault_from_name(command.value("name", ""));
        if (!fault) return {{{"ok", false}, {"error", "unknown fault"}}, true};
        if (command.contains("responses")) {
            service.set_fault_for(*fault, command["responses"].get<int>());
        } else {
            service.set_fault(*fault, command.value("on", true));
        }
        return {{{"ok", true}}, true};
    }
    if (name == "rotate") return {{{"ok", true}, {"key_id", service.rotate_key()}}, true};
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
        SignedAlertService service(*options);
        std::cout << service.base_url() << '\n' << service.root_public_hex() << '\n';
        if (options->https) std::cout << service.ca_file() << '\n';
        std::cout << std::flush;
        calvadi::testing::run_command_loop(
            [&](const Json& command) { return perform(service, command); });
    } catch (const std::exception& error) {
        std::fprintf(stderr, "signed-alert-service: %s\n", error.what());
        return 1;
    }
    return 0;
}
