/*
 * Reads JSON commands from standard input a line at a time and writes one compact JSON reply per
 * line.
 */
#include "support/range_server/command_loop.h"

#include <exception>
#include <iostream>
#include <string>

#include "base/json_reader.h"
#include "base/text.h"

namespace calvadi::testing {

void run_command_loop(const CommandHandler& perform) {
    std::string line;
    while (std::getline(std::cin, line)) {
        // Blank lines get no reply.
        if (trim(line).empty()) continue;
        json::Json reply;
        bool go_on = true;
        try {
            // A parse or handler throw becomes an error reply, and go_on stays true, so the loop
            // reads on.
            std::tie(reply, go_on) = perform(json::parse_lenient(line));
        } catch (const std::exception& error) {
            reply = {{"ok", false}, {"error", error.what()}};
        }
        // endl flushes, so a driving process sees each answer at once.
        std::cout << json::write_compact(reply) << std::endl;
        if (!go_on) break;
    }
}

}  // namespace calvadi::testing
