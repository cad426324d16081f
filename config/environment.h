// A snapshot of the process environment with the program's rules for reading settings.
//
// Flags are on when the value, trimmed and lower-cased, is "1", "true", "yes" or "on". Whole
// and decimal numbers must parse in full; a value that does not throws ConfigError, which stops
// start-up with a message naming the setting. Empty values count as unset.
//
//   Environment env = Environment::from_process();
//   std::int64_t burst = env.whole("CALVADI_RATE_BURST", 240);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace calvadi::config {

class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Environment {
  public:
    static Environment from_process();
    explicit Environment(std::map<std::string, std::string> values) : values_(std::move(values)) {}

    // The value exactly as set, or std::nullopt when the name is not set at all.
    std::optional<std::string> raw(const std::string& name) const;
    // The value when set and non-empty.
    std::optional<std::string> text(const std::string& name) const;

    bool flag(const std::string& name, bool fallback) const;
    std::int64_t whole(const std::string& name, std::int64_t fallback) const;
    std::optional<std::int64_t> optional_whole(const std::string& name) const;
    // For tuning settings that must not stop start-up: a value that is not a whole number is
    // ignored with the warning "ignoring non-integer NAME='value'".
    std::optional<std::int64_t> lenient_whole(const std::string& name) const;
    double decimal(const std::string& name, double fallback) const;

  private:
    std::map<std::string, std::string> values_;
};

}  // namespace calvadi::config
