/*
 * Reads a worker script from a JSON Lines file into a WorkerScript: blank lines are skipped, a
 * line with "match" becomes a rule, and any other object line sets options. Parsing never throws;
 * an unreadable file, or a line that is not a JSON object, gives a ScriptLoad with no script and a
 * reason naming the file or the line number.
 */
#include "worker_script.h"

#include <fstream>
#include <nlohmann/json.hpp>

namespace calvadi::testing {

namespace {

// A missing key or a value of another type gives the fallback, so {"reply": 5} reads as an empty
// reply.
std::string text_of(const nlohmann::json& line, const char* key, std::string fallback = {}) {
    const auto value = line.find(key);
    return value != line.end() && value->is_string() ? value->get<std::string>() : fallback;
}

int number_of(const nlohmann::json& line, const char* key) {
    const auto value = line.find(key);
    return value != line.end() && value->is_number_integer() ? value->get<int>() : 0;
}

}  // namespace

ScriptLoad load_worker_script(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return {std::nullopt, "cannot open " + path.string()};
    WorkerScript script;
    std::string text;
    int line_number = 0;
    while (std::getline(in, text)) {
        ++line_number;
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        const auto line = nlohmann::json::parse(text, nullptr, false);
        if (!line.is_object()) {
            return {std::nullopt, "not a worker script (line " + std::to_string(line_number) + ")"};
        }
        // The other keys on a rule line set no options, and a non-string "match" reads as empty,
        // so that rule applies to every prompt.
        if (line.contains("match")) {
            script.rules.push_back({text_of(line, "match"), text_of(line, "action", "reply"),
                                    text_of(line, "reply"), text_of(line, "error"),
                                    number_of(line, "delay_ms")});
            continue;
        }
        // Option lines apply in file order, so a key on a later line overrides the same key on an
        // earlier one.
        if (line.contains("log")) script.log = text_of(line, "log");
        if (line.contains("start")) script.start = text_of(line, "start");
        if (line.contains("error")) script.error = text_of(line, "error");
        if (line.contains("delay_ms")) script.delay_ms = number_of(line, "delay_ms");
        if (line.contains("ignore_sigterm"))
            script.ignore_sigterm = line.value("ignore_sigterm", false);
    }
    return {script, {}};
}

}  // namespace calvadi::testing
