// The full-screen emergency screen: the tool only reports the state the page should show.
#include <algorithm>
#include <string>

#include "agent/tools/offline_tools.h"
#include "base/text.h"

namespace calvadi::agent {

json::Json initiate_calvadi(const emergency::EmergencyIndex* index, std::string_view state) {
    // Trimmed and lowercased, so " OFF " closes the screen; any other word, empty text included,
    // opens it.
    const std::string word = to_lower(trim(state));
    const bool on =
        std::find(SCREEN_OFF_WORDS.begin(), SCREEN_OFF_WORDS.end(), word) == SCREEN_OFF_WORDS.end();
    const bool loaded = index != nullptr && index->size() > 0;
    const auto action = [&](bool ready) {
        return json::Json{{"type", "calvadi"}, {"state", on ? "on" : "off"}, {"ready", ready}};
    };
    // Opening needs a loaded index and reports not ready otherwise; closing always succeeds, with
    // "ready" showing whether the index is loaded.
    if (on && !loaded) {
        return json::Json{{"summary", "Calvadi data isn't loaded on this device yet."},
                          {"action", action(false)}};
    }
    // The index is dereferenced only when opening, and the check above ensures it is loaded then.
    const std::string summary = on ? "Emergency Calvadi active — " + std::to_string(index->size()) +
                                         " resources available offline. " + REMINDER
                                   : "Calvadi closed.";
    return json::Json{{"summary", summary}, {"action", action(loaded)}};
}

}  // namespace calvadi::agent
