#include "config/environment.h"

#include "base/log.h"
#include "base/text.h"

extern char** environ;

namespace calvadi::config {

Environment Environment::from_process() {
    std::map<std::string, std::string> values;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string pair(*entry);
        const auto equals = pair.find('=');
        if (equals == std::string::npos) continue;
        values.emplace(pair.substr(0, equals), pair.substr(equals + 1));
    }
    return Environment(std::move(values));
}

std::optional<std::string> Environment::raw(const std::string& name) const {
    const auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> Environment::text(const std::string& name) const {
    auto value = raw(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

bool Environment::flag(const std::string& name, bool fallback) const {
    const auto value = raw(name);
    if (!value) return fallback;
    const std::string word = to_lower(trim(*value));
    return word == "1" || word == "true" || word == "yes" || word == "on";
}

std::optional<std::int64_t> Environment::optional_whole(const std::string& name) const {
    const auto value = text(name);
    if (!value) return std::nullopt;
    const auto number = parse_whole_number(trim(*value));
    if (!number) throw ConfigError(name + " must be a whole number, got '" + *value + "'");
    return number;
}

std::optional<std::int64_t> Environment::lenient_whole(const std::string& name) const {
    const auto value = text(name);
    if (!value) return std::nullopt;
    const auto number = parse_whole_number(trim(*value));
    if (!number) log_warning("ignoring non-integer " + name + "='" + *value + "'");
    return number;
}

std::int64_t Environment::whole(const std::string& name, std::int64_t fallback) const {
    return optional_whole(name).value_or(fallback);
}

double Environment::decimal(const std::string& name, double fallback) const {
    const auto value = text(name);
    if (!value) return fallback;
    const auto number = parse_decimal_number(trim(*value));
    if (!number) throw ConfigError(name + " must be a number, got '" + *value + "'");
    return *number;
}

}  // namespace calvadi::config
