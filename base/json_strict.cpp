#include "base/json_strict.h"

#include <simdjson.h>

#include <stdexcept>
#include <string>

namespace calvadi::json {
namespace {

constexpr std::size_t MAX_DEPTH = 512;
// simdjson counts the document itself as one level of depth.
constexpr std::size_t SIMDJSON_DEPTH = MAX_DEPTH + 1;
constexpr std::size_t SIMDJSON_CAPACITY = 64 * 1024;  // grows with the texts read

[[noreturn]] void refuse(const std::string& what) {
    throw std::invalid_argument("invalid JSON: " + what);
}

// simdjson validates the whole text (UTF-8, escapes, numbers, nesting) in its own pass without
// recursing; the value is then copied into the program's JSON type, at most MAX_DEPTH deep.
Json copy(const simdjson::dom::element& element) {
    using Type = simdjson::dom::element_type;
    switch (element.type()) {
        case Type::ARRAY: {
            const simdjson::dom::array items = element.get_array().value_unsafe();
            Json array = Json::array();
            for (const simdjson::dom::element item : items) array.push_back(copy(item));
            return array;
        }
        case Type::OBJECT: {
            const simdjson::dom::object members = element.get_object().value_unsafe();
            Json object = Json::object();
            for (const auto [key, value] : members) object[std::string(key)] = copy(value);
            return object;
        }
        case Type::INT64: return element.get_int64().value_unsafe();
        case Type::UINT64: return element.get_uint64().value_unsafe();
        case Type::DOUBLE: return element.get_double().value_unsafe();
        case Type::STRING: return std::string(element.get_string().value_unsafe());
        case Type::BOOL: return element.get_bool().value_unsafe();
        case Type::NULL_VALUE: return nullptr;
    }
    refuse("unknown value type");
}

// simdjson refuses integers beyond 64 bits along with numbers beyond the double range. The first
// are still JSON, read as the nearest double as other readers do, so that a check on the value
// (not the reader) decides what it means; nlohmann's reader, which keeps its own stack instead
// of recursing, reads such a text with the same limits.
Json parse_with_wide_numbers(std::string_view text) {
    // nlohmann takes a NUL byte for the end of the input, which would leave the rest unread.
    if (text.find('\0') != std::string_view::npos) refuse("NUL byte");
    const auto limit_depth = [](int depth, Json::parse_event_t event, Json&) {
        const bool opens =
            event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        if (opens && depth >= static_cast<int>(MAX_DEPTH)) refuse("nesting too deep");
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), limit_depth);
    } catch (const Json::exception& error) {
        refuse(error.what());
    }
}

}  // namespace

Json parse_strict(std::string_view text) {
    // simdjson would skip a leading byte-order mark, which is no part of a JSON text.
    if (text.starts_with("\xEF\xBB\xBF")) refuse("byte-order mark");
    // One parser per thread, reused: its buffers grow to the largest text it has read.
    thread_local simdjson::dom::parser parser;
    if (parser.max_depth() != SIMDJSON_DEPTH &&
        parser.allocate(SIMDJSON_CAPACITY, SIMDJSON_DEPTH) != simdjson::SUCCESS) {
        throw std::bad_alloc();
    }
    simdjson::dom::element root;
    const simdjson::error_code error = parser.parse(text.data(), text.size()).get(root);
    if (error == simdjson::NUMBER_ERROR) return parse_with_wide_numbers(text);
    if (error != simdjson::SUCCESS) refuse(simdjson::error_message(error));
    return copy(root);
}

}  // namespace calvadi::json
