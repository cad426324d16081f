// One table row per shape: the expression, the group that holds the identifier (a keyword such
// as "MRN" or "passport" stays outside it), the label, the score, and an optional validator that
// may also shorten a candidate that ran into the next word.
#include "research/pattern_entities.h"

#include <arpa/inet.h>

#include <optional>
#include <string>

#include "research/checksums.h"
#include "research/regex.h"

namespace calvadi::research {
namespace {

using Validator = std::optional<TextSpan> (*)(std::string_view text, TextSpan candidate);

std::string_view slice(std::string_view text, TextSpan s) {
    return text.substr(s.begin, s.end - s.begin);
}

std::optional<TextSpan> valid_ipv4(std::string_view text, TextSpan s) {
    in_addr address{};
    const std::string candidate(slice(text, s));
    return inet_pton(AF_INET, candidate.c_str(), &address) == 1 ? std::optional(s) : std::nullopt;
}

std::optional<TextSpan> valid_ipv6(std::string_view text, TextSpan s) {
    in6_addr address{};
    const std::string candidate(slice(text, s));
    return inet_pton(AF_INET6, candidate.c_str(), &address) == 1 ? std::optional(s) : std::nullopt;
}

std::optional<TextSpan> valid_card(std::string_view text, TextSpan s) {
    return luhn_valid(slice(text, s)) ? std::optional(s) : std::nullopt;
}

std::optional<TextSpan> valid_dea(std::string_view text, TextSpan s) {
    return dea_valid(slice(text, s)) ? std::optional(s) : std::nullopt;
}

std::optional<TextSpan> valid_ssn(std::string_view text, TextSpan s) {
    return ssn_in_issued_ranges(slice(text, s)) ? std::optional(s) : std::nullopt;
}

// An IBAN written in groups may run into the next word ("... 3201 and"): drop trailing groups
// until the check digits agree.
std::optional<TextSpan> valid_iban(std::string_view text, TextSpan s) {
    while (s.end > s.begin) {
        if (iban_valid(slice(text, s))) return s;
        const std::size_t space = slice(text, s).rfind(' ');
        if (space == std::string_view::npos) break;
        s.end = s.begin + space;
    }
    return std::nullopt;
}

struct Shape {
    Regex regex;
    int group;  // the capture group holding the identifier; 0 for the whole match
    std::string_view label;
    float score;
    Validator validator = nullptr;
};

constexpr std::string_view MONTHS =
    "january|february|march|april|june|july|august|september|october|november|december|"
    "jan|feb|mar|apr|jun|jul|aug|sept|sep|oct|nov|dec";
constexpr std::string_view WEEKDAYS = "monday|tuesday|wednesday|thursday|friday|saturday|sunday";
constexpr std::string_view CLOCK = R"((?:\s+at\s+\d{1,2}(?::\d{2})?(?:\s*[ap]\.?m\b\.?)?)?)";
constexpr std::string_view STREET_TYPES =
    "street|st|avenue|ave|road|rd|lane|ln|drive|dr|boulevard|blvd|way|court|ct|place|pl|"
    "terrace|ter|parkway|pkwy|mews|run|circle|cir|highway|hwy|trail|trl|close|crescent|square|sq";

std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) out.append(p);
    return out;
}

const std::vector<Shape>& shapes() {
    using C = Regex::Case;
    static const std::vector<Shape> table = [] {
        std::vector<Shape> t;
        const auto add = [&](std::string_view source, C c, int group, std::string_view label,
                             float score, Validator v = nullptr) {
            t.push_back(Shape{Regex(source, c), group, label, score, v});
        };
        // Contacts and network addresses.
        add(R"([\w.+%-]+@[\w-]+(?:\.[\w-]+)+)", C::Sensitive, 0, "EMAIL_ADDRESS", 1.0f);
        add(R"(\b(?:https?://|www\.)[^\s<>"]*[^\s<>".,;:!?)'])", C::Insensitive, 0, "URL", 0.9f);
        add(R"(\b(?:[a-z0-9-]+\.)+(?:com|org|net|edu|gov|info|biz|io|co|us|uk|ca|au|de|fr|es|it|nl|)"
            R"(ua|pl|in|ng|jp|cn|kr|br|mx|ru|me|app|health)\b(?:/[^\s<>"]*[^\s<>".,;:!?)'])?)",
            C::Insensitive, 0, "URL", 0.6f);
        add(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)", C::Sensitive, 0, "IP_ADDRESS", 0.9f, valid_ipv4);
        add(R"((?<![\w:])(?:[0-9a-f]{0,4}:){2,7}[0-9a-f]{0,4}(?![\w:]))", C::Insensitive, 0,
            "IP_ADDRESS", 0.9f, valid_ipv6);
        // Numbers with a check digit or a range.
        add(R"(\b\d(?:[ -]?\d){12,18}\b)", C::Sensitive, 0, "CREDIT_CARD", 0.9f, valid_card);
        add(R"(\b[a-z]{2}\d{2}(?:[a-z0-9]{11,30}|(?: [a-z0-9]{4}){2,7}(?: [a-z0-9]{1,4})?)\b)",
            C::Insensitive, 0, "IBAN_CODE", 0.9f, valid_iban);
        add(R"(\b\d{3}([- ])\d{2}\1\d{4}\b)", C::Sensitive, 0, "US_SSN", 0.85f, valid_ssn);
        add(R"(\b[a-z]{2}\d{7}\b)", C::Insensitive, 0, "MEDICAL_LICENSE", 0.95f, valid_dea);
        // Numbers named by a keyword just before them.
        add(R"(\b(?:licen[cs]e|lic|npi|dea)\b\W{0,3}(?:#|no\.?|number|is)?\s*:?\s*([a-z]{0,3}[ -]?\d[\d-]{3,}\d))",
            C::Insensitive, 1, "MEDICAL_LICENSE", 0.85f);
        add(R"(\bpassport\b\D{0,20}?\b([a-z]?\d{6,9})\b)", C::Insensitive, 1, "US_PASSPORT", 0.85f);
        add(R"(\b(?:driver'?s?|driving)\s+licen[cs]e\b\D{0,20}?\b([a-z0-9][a-z0-9-]{4,}\d)\b)",
            C::Insensitive, 1, "US_DRIVER_LICENSE", 0.85f);
        add(R"(\b(?:account|acct|routing)\b\D{0,20}?\b(\d[\d -]{6,}\d)\b)", C::Insensitive, 1,
            "US_BANK_NUMBER", 0.85f);
        // Record, chart, plan and claim numbers after their keyword ("mrn#", "chart no.", "pt id:",
        // "policy number"): a code holding a digit, perhaps after a short letter prefix and
        // followed by more groups of digits ("PX 4410 2298"). Words that name many things
        // ("policy", "case", "member") count only with "id", "number" or "#" after them.
        add(R"(\b(?:(?:mrn|chart|record|medicare|medicaid|mbi|hicn|id)\b(?:\W{0,3}(?:id|num|number|no|nbr)\b)?)"
            R"(|(?:patient|pt|hospital|member|subscriber|policy|claim|case|group|insurance|plan)\W{0,3})"
            R"((?:(?:id|identifier|num|number|no|nbr)\b|#)))"
            R"(\W{0,3}(?:#|no\.?|number|is)?\s*:?\s*)"
            R"(((?:[a-z]{1,4}[ -])?(?=[a-z-]*\d)[a-z0-9][a-z0-9-]{2,}(?:[ -]\d[a-z0-9-]*)*))",
            C::Insensitive, 1, "RECORD_NUMBER", 0.9f);
        // Any code of letters and at least five digits: record, licence and account numbers
        // without a keyword.
        add(R"(\b(?=[a-z-]*\d(?:-?\d){4})[a-z]{0,3}-?\d[\d-]*[a-z0-9]*\b)", C::Insensitive, 0,
            "RECORD_NUMBER", 0.6f);
        // Places written as addresses.
        add(join({R"(\b\d{1,6}(?:-\d+)?\s+(?:[\w.'’-]+\s+){0,3}(?:)", STREET_TYPES,
                  R"()\b\.?(?:,?\s+(?:apt|unit|suite|ste|#)\.?\s*\w+)?)"}),
            C::Insensitive, 0, "LOCATION", 0.7f);
        add(join({R"(\b(?:[A-Z][\w'’-]*\s+){1,3}(?i:)", STREET_TYPES, R"()\b\.?)"}), C::Sensitive,
            0, "LOCATION", 0.6f);
        add(R"(\bul\.\s+\w+(?:\s+\d+\w?)?)", C::Insensitive, 0, "LOCATION", 0.8f);
        add(R"(\b(?:hc|rr|p\.?o\.?)\s*\d*\s*box\s+\d+)", C::Insensitive, 0, "LOCATION", 0.8f);
        add(R"(\b(?:Highway|Hwy|Route|Interstate|I|US|SR)[- ]\d{1,4}\b)", C::Sensitive, 0,
            "LOCATION", 0.5f);
        add(R"(\b\d{5}(?:-\d{4})?\b)", C::Sensitive, 0, "LOCATION", 0.4f);
        add(R"((?:-|\b)\d{1,3}\.\d{2,}°?\s*[nsew]?\s*,?\s*-?\d{1,3}\.\d{2,}°?(?:\s*[nsew]\b)?)",
            C::Insensitive, 0, "COORDINATES", 0.9f);
        add(R"(\b\d{1,3}°\s*(?:\d{1,2}['′]\s*(?:\d{1,2}(?:\.\d+)?["″]\s*)?)?[nsew]\b)",
            C::Insensitive, 0, "COORDINATES", 0.9f);
        // Ages.
        add(R"(\b\d{1,3}(?:\s+\d/\d|\.\d)?\s*-?\s*(?:years?|yrs?|yo|y/o|months?|mos?|weeks?|wks?|days?)\b(?:[\s-]old\b)?)",
            C::Insensitive, 0, "AGE", 0.8f);
        // Dates and times in figures.
        add(R"(\b\d{1,4}[/.-]\d{1,2}[/.-]\d{2,4}\b)", C::Sensitive, 0, "DATE_TIME", 0.9f);
        add(R"(\b\d{1,2}/\d{1,2}\b)", C::Sensitive, 0, "DATE_TIME", 0.5f);
        add(R"(\b(?:(?:at|around|about|by|since|until|before|after)\s+)?\d{1,2}(?::\d{2})?\s*(?:[ap]\.?m\b\.?|o'?clock\b))",
            C::Insensitive, 0, "DATE_TIME", 0.8f);
        add(R"(\b(?:at|around)\s+\d{1,2}(?::\d{2})?\b)", C::Insensitive, 0, "DATE_TIME", 0.6f);
        add(R"(\b\d{1,2}:\d{2}\b)", C::Sensitive, 0, "DATE_TIME", 0.7f);
        add(R"(\b(?:(?:in|since|from|back\s+in|around|of)\s+)?(?:19|20)\d{2}s?\b)", C::Insensitive,
            0, "DATE_TIME", 0.6f);
        // Dates and times in prose.
        add(join({R"(\b(?:(?:on|in|since|by|until|from)\s+)?(?:)", MONTHS,
                  R"()\b\.?(?:\s+\d{1,2}(?:st|nd|rd|th)?\b)?(?:,?\s+\d{4}\b)?)"}),
            C::Insensitive, 0, "DATE_TIME", 0.6f);
        add(R"(\b(?:on\s+)?may\s+\d{1,2}(?:st|nd|rd|th)?\b(?:,?\s+\d{4}\b)?)", C::Insensitive, 0,
            "DATE_TIME", 0.8f);
        add(join({R"(\b(?:on\s+)?(?:the\s+)?\d{1,2}(?:st|nd|rd|th)?\s+(?:of\s+)?(?:may|)", MONTHS,
                  R"()\b(?:,?\s+\d{4}\b)?)"}),
            C::Insensitive, 0, "DATE_TIME", 0.8f);
        add(join({R"(\b(?:(?:on|last|next|this|every|since|by|until)\s+)?(?:)", WEEKDAYS,
                  R"()s?\b(?:\s+(?:morning|afternoon|evening|night)\b)?)", CLOCK}),
            C::Insensitive, 0, "DATE_TIME", 0.8f);
        add(R"(\b(?:(?:about|around|like|over|almost|nearly|just)\s+)?(?:an?|\d+|one|two|three|four|five|six|)"
            R"(seven|eight|nine|ten|eleven|twelve|few|couple(?:\s+of)?|several)\s+(?:minutes?|mins?|)"
            R"(hours?|hrs?|days?|weeks?|wks?|months?|years?|yrs?)\s+ago\b)",
            C::Insensitive, 0, "DATE_TIME", 0.8f);
        add(join(
                {R"(\b(?:last|next|this|yesterday|tomorrow)\s+(?:night|week|weekend|month|year|spring|)"
                 R"(summer|fall|autumn|winter|morning|afternoon|evening)\b)",
                 CLOCK}),
            C::Insensitive, 0, "DATE_TIME", 0.7f);
        add(R"(\b(?:on\s+)?the\s+\d{1,2}(?:st|nd|rd|th)\b(?:\s+(?:and|or|to|-)\s+(?:the\s+)?\d{1,2}(?:st|nd|rd|th)\b)?)",
            C::Insensitive, 0, "DATE_TIME", 0.7f);
        add(R"(\b(?:christmas|xmas|thanksgiving|easter|halloween|hanukkah|diwali|new\s+year'?s(?:\s+eve|\s+day)?)\b)",
            C::Insensitive, 0, "DATE_TIME", 0.5f);
        add(R"(\b(?:(?:since|after|before|at)\s+(?:lunch|breakfast|dinner|supper)|tonight|yesterday|tomorrow)\b)",
            C::Insensitive, 0, "DATE_TIME", 0.4f);
        return t;
    }();
    return table;
}

}  // namespace

std::vector<Entity> find_pattern_entities(std::string_view text) {
    std::vector<Entity> found;
    for (const Shape& shape : shapes()) {
        for (const auto& groups : shape.regex.find_all_groups(text)) {
            if (static_cast<int>(groups.size()) <= shape.group) continue;
            std::optional<TextSpan> span = groups[shape.group];
            if (span->end == span->begin) continue;
            if (shape.validator) span = shape.validator(text, *span);
            if (span) found.push_back({*span, shape.label, shape.score});
        }
    }
    return found;
}

namespace {

// A code of six or more letters and digits, at least two letters and three digits, a letter
// before some digit; a dose written with a count ("2x500mg") is no code.
bool is_code(std::string_view word) {
    std::size_t letters = 0, digits = 0;
    bool letter_then_digit = false;
    for (const char c : word) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-') return false;
        letters += letter;
        digits += digit;
        letter_then_digit |= digit && letters > 0;
    }
    if (letters < 2 || digits < 3 || letters + digits < 6 || !letter_then_digit) return false;
    // "2x500mg": a number, then a unit of letters after its last digit.
    const std::size_t last_digit = word.find_last_of("0123456789");
    const std::size_t unit = word.size() - last_digit - 1;
    const bool measure = word.front() >= '0' && word.front() <= '9' && unit >= 1 && unit <= 4 &&
                         word.find('-', last_digit) == std::string_view::npos;
    return !measure;
}

}  // namespace

std::vector<Entity> find_code_words(std::string_view text, const std::vector<TextSpan>& words) {
    std::vector<Entity> found;
    for (const TextSpan w : words) {
        if (is_code(text.substr(w.begin, w.end - w.begin)))
            found.push_back({w, "RECORD_NUMBER", 0.6f});
    }
    return found;
}

}  // namespace calvadi::research
