#include "tools/agent_monitor/event_line.h"

#include <cmath>
#include <ctime>

#include "base/json_writer.h"
#include "base/utf8.h"

namespace calvadi::monitor {
namespace {

using json::Json;

// "tool_result", the longest kind, so the columns after it line up.
constexpr std::size_t KIND_WIDTH = 11;
constexpr std::string_view NO_TIME = "--:--:--";
// The record's own keys, and `part`, which has a column of its own.
constexpr std::string_view FRAME_KEYS[] = {"t", "seq", "kind", "part"};
// Shown bare, in this order, before the other fields: "treatment_lookup {"query": "burn"}".
constexpr std::string_view BARE_KEYS[] = {"name", "args"};

bool is_one_of(std::string_view key, const auto& keys) {
    for (std::string_view candidate : keys) {
        if (key == candidate) return true;
    }
    return false;
}

std::string local_clock_time(const Json& seconds) {
    if (!seconds.is_number()) return std::string(NO_TIME);
    const double value = seconds.get<double>();
    // Beyond any plausible clock, and outside what time_t can hold on every platform.
    if (!std::isfinite(value) || value < 0 || value > 1e12) return std::string(NO_TIME);
    const auto whole = static_cast<std::time_t>(value);
    std::tm local{};
    if (::localtime_r(&whole, &local) == nullptr) return std::string(NO_TIME);
    char text[16];
    return std::strftime(text, sizeof text, "%H:%M:%S", &local) > 0 ? text : std::string(NO_TIME);
}

// The trace holds model output and user messages: a stray escape sequence in them must not
// move the cursor or recolour the monitor's terminal, and every event stays on one line.
std::string single_line(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) c = ' ';
    }
    const std::string_view head = utf8_first_chars(out, SHORT_TEXT_CHARS);
    if (head.size() < out.size()) return std::string(head) + "\u2026";
    return out;
}

std::string value_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : json::write_utf8(value);
}

std::string short_text(const Json& record) {
    if (const auto text = record.find("text"); text != record.end() && text->is_string())
        return text->get<std::string>();
    std::string out;
    const auto add = [&out](const std::string& piece) {
        if (!out.empty()) out += ' ';
        out += piece;
    };
    for (std::string_view key : BARE_KEYS) {
        if (const auto value = record.find(key); value != record.end()) add(value_text(*value));
    }
    for (const auto& [key, value] : record.items()) {
        if (!is_one_of(key, FRAME_KEYS) && !is_one_of(key, BARE_KEYS))
            add(key + "=" + value_text(value));
    }
    return out;
}

}  // namespace

std::string format_event_line(std::string_view line) {
    const Json record = Json::parse(line, nullptr, false);
    if (!record.is_object()) return single_line(line);

    std::string out = local_clock_time(record.contains("t") ? record["t"] : Json());
    const auto kind = record.find("kind");
    std::string kind_text =
        kind != record.end() && kind->is_string() ? kind->get<std::string>() : "?";
    if (kind_text.size() < KIND_WIDTH) kind_text.resize(KIND_WIDTH, ' ');
    out += "  " + single_line(kind_text);
    if (const auto part = record.find("part"); part != record.end() && !part->is_null())
        out += "  part " + single_line(value_text(*part));
    if (const std::string text = short_text(record); !text.empty()) out += "  " + single_line(text);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace calvadi::monitor
