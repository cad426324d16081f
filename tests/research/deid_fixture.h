// Reading the labelled de-identification set in tests/fixtures/deid: the lines of one half, and
// a line with its inline markers replaced by their text and the marked spans kept aside.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "research/text_span.h"

namespace calvadi::research::deid_fixture {

inline const std::filesystem::path FIXTURES =
    std::filesystem::path(CALVADI_SOURCE_DIR) / "tests" / "fixtures" / "deid";
inline const std::filesystem::path PACKS = std::filesystem::path(CALVADI_SOURCE_DIR) / "data" / "deid";
inline constexpr std::string_view CHECK_LINE = "# --- check half: never tune on the lines below ---";

enum class Half { Tune, Check };

// The lines of one half of a fixture file, comments and blank lines left out.
inline std::vector<std::string> half_lines(const std::filesystem::path& file, Half half) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    bool in_check = false;
    for (std::string line; std::getline(in, line);) {
        if (line == CHECK_LINE) in_check = true;
        if (line.empty() || line[0] == '#' || in_check != (half == Half::Check)) continue;
        lines.push_back(line);
    }
    return lines;
}

struct Marked {
    std::string type;  // the marker's type; empty for the clean questions' {{word}}
    TextSpan span;     // in the unmarked text
};

// The line with `open`TYPE:text`close` (or `open`text`close`) markers replaced by their text.
inline std::string unmark(std::string_view line, std::string_view open, std::string_view close,
                          bool typed, std::vector<Marked>& marks) {
    std::string text;
    std::size_t at = 0;
    for (std::size_t start; (start = line.find(open, at)) != std::string_view::npos;) {
        const std::size_t end = line.find(close, start);
        text.append(line.substr(at, start - at));
        std::string_view inner = line.substr(start + open.size(), end - start - open.size());
        std::string type;
        if (typed) {
            type = std::string(inner.substr(0, inner.find(':')));
            inner.remove_prefix(type.size() + 1);
        }
        marks.push_back({type, {text.size(), text.size() + inner.size()}});
        text.append(inner);
        at = end + close.size();
    }
    text.append(line.substr(at));
    return text;
}

}  // namespace calvadi::research::deid_fixture
