/*
 * Parses a timestamp string into epoch seconds as a double. parse_timestamp trims ASCII white
 * space, rewrites a trailing Z or z as +00:00, and lets read_fields pick out fixed-width fields
 * with Reader. Only after that does it check the calendar date, the clock ranges and that an
 * offset is present. The time is converted to UTC, and its UTC year must lie from 1 to 9999; the
 * fraction of a second is added last.
 */
#include "alerts/timestamp.h"

#include <date/date.h>

#include <charconv>
#include <chrono>
#include <optional>
#include <string>

namespace calvadi::alerts {
namespace {

// The fields of one timestamp as written, before any calendar check.
struct Written {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    double fraction = 0;
    std::optional<int> offset_minutes;
};

class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ == text_.size(); }

    bool take(char c) {
        if (at_end() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }

    bool take_any(std::string_view choices) {
        if (at_end() || choices.find(text_[pos_]) == std::string_view::npos) return false;
        ++pos_;
        return true;
    }

    // Exactly `count` ASCII digits.
    std::optional<int> digits(std::size_t count) {
        // Fewer than `count` characters left fails without reading past the end.
        if (text_.size() - pos_ < count) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[pos_ + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        pos_ += count;
        return value;
    }

    // The fraction after a decimal point: one or more digits, read as 0.ddd.
    std::optional<double> fraction() {
        const std::size_t start = pos_;
        while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        if (pos_ == start) return std::nullopt;
        // The digits are read as "0.ddd": ".25" becomes 0.25, however many digits there are.
        const std::string decimal = "0." + std::string(text_.substr(start, pos_ - start));
        double value = 0;
        std::from_chars(decimal.data(), decimal.data() + decimal.size(), value);
        return value;
    }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

std::optional<Written> read_fields(std::string_view text) {
    Reader in(text);
    Written out;
    const auto year = in.digits(4);
    if (!year || !in.take('-')) return std::nullopt;
    const auto month = in.digits(2);
    if (!month || !in.take('-')) return std::nullopt;
    const auto day = in.digits(2);
    if (!day) return std::nullopt;
    out.year = *year;
    out.month = *month;
    out.day = *day;
    // A bare date is accepted here and then refused in parse_timestamp for having no offset.
    if (in.at_end()) return out;  // a bare date

    // The date and the time may be separated by T, t or a space.
    if (!in.take_any("Tt ")) return std::nullopt;
    const auto hour = in.digits(2);
    if (!hour || !in.take(':')) return std::nullopt;
    const auto minute = in.digits(2);
    if (!minute) return std::nullopt;
    out.hour = *hour;
    out.minute = *minute;
    // Seconds are optional and a fraction may only follow them: "12:30" passes, "12:30.5" fails.
    if (in.take(':')) {
        const auto second = in.digits(2);
        if (!second) return std::nullopt;
        out.second = *second;
        if (in.take('.')) {
            const auto fraction = in.fraction();
            if (!fraction) return std::nullopt;
            out.fraction = *fraction;
        }
    }
    if (in.at_end()) return out;

    // Only the ±HH:MM form is read: "-05:30" gives -330, while "+0530" fails.
    const bool negative = in.take('-');
    if (!negative && !in.take('+')) return std::nullopt;
    const auto offset_hours = in.digits(2);
    if (!offset_hours || !in.take(':')) return std::nullopt;
    const auto offset_minutes = in.digits(2);
    if (!offset_minutes || !in.at_end()) return std::nullopt;
    if (*offset_hours > 23 || *offset_minutes > 59) return std::nullopt;
    const int offset = *offset_hours * 60 + *offset_minutes;
    out.offset_minutes = negative ? -offset : offset;
    return out;
}

std::string_view trim_space(std::string_view text) {
    constexpr std::string_view SPACE = " \t\n\r\v\f";
    const std::size_t first = text.find_first_not_of(SPACE);
    // All white space gives an empty text, which read_fields then refuses.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

}  // namespace

double parse_timestamp(const json::Json& value, std::string_view field) {
    const std::string name(field);
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
        throw InvalidTimestamp(name + ": expected an ISO-8601 string");
    }
    const std::string& received = value.get_ref<const std::string&>();
    const auto unparseable = [&] {
        return InvalidTimestamp(name + ": unparseable timestamp '" + received + "'");
    };

    std::string text(trim_space(received));
    // "2025-01-01T00:00:00Z" becomes "2025-01-01T00:00:00+00:00".
    if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) {
        text.replace(text.size() - 1, 1, "+00:00");
    }
    const std::optional<Written> written = read_fields(text);
    if (!written) throw unparseable();
    const date::year_month_day local_date{date::year{written->year},
                                          date::month{static_cast<unsigned>(written->month)},
                                          date::day{static_cast<unsigned>(written->day)}};
    // year_month_day::ok refuses dates such as 2023-02-29, and second 60 is refused.
    if (!local_date.ok() || written->hour > 23 || written->minute > 59 || written->second > 59) {
        throw unparseable();
    }
    if (!written->offset_minutes) throw InvalidTimestamp(name + ": timestamp must carry an offset");

    using std::chrono::hours;
    using std::chrono::minutes;
    using std::chrono::seconds;
    // The offset is subtracted: 2025-01-01T00:30:00+01:00 becomes 2024-12-31T23:30:00 UTC.
    const date::sys_seconds utc = date::sys_days{local_date} + hours{written->hour} +
                                  minutes{written->minute} + seconds{written->second} -
                                  minutes{*written->offset_minutes};
    const date::year utc_year = date::year_month_day{date::floor<date::days>(utc)}.year();
    // Checked after conversion, so 0001-01-01T00:30:00+01:00 falls into year 0 and fails, as does
    // any written year 0000.
    if (utc_year < date::year{1} || utc_year > date::year{9999}) throw unparseable();
    // The fraction is added to the whole seconds, so ":05.5" adds 5.5.
    return static_cast<double>(utc.time_since_epoch().count()) + written->fraction;
}

}  // namespace calvadi::alerts
