// The full-screen emergency screen: the tool only reports the state the page should show.
#include <algorithm>
#include <array>
#include <string>

#include "agent/tools/offline_tools.h"
#include "base/text.h"

namespace calvadi::agent {

json::Json initiate_calvadi(const emergency::EmergencyIndex* index, std::string_view state) {
    static constexpr std::array<std::string_view, 4> OFF_WORDS = {"off", "stop", "end", "close"};
    const std::string word = to_lower(trim(state));
    const bool on = std::find(OFF_WORDS.begin(), OFF_WORDS.end(), word) == OFF_WORDS.end();
    const bool loaded = index != nullptr && index->size() > 0;
    const auto action = [&](bool ready) {
        return json::Json{{"type", "calvadi"}, {"state", on ? "on" : "off"}, {"ready", ready}};
    };
    if (on && !loaded) {
        return json::Json{{"summary", "Calvadi data isn't loaded on this device yet."},
                          {"action", action(false)}};
    }
    const std::string summary = on ? "Emergency Calvadi active — " + std::to_string(index->size()) +
                                         " resources available offline. " + REMINDER
                                   : "Calvadi closed.";
    return json::Json{{"summary", summary}, {"action", action(loaded)}};
}

}  // namespace calvadi::agent
