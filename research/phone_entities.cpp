// libphonenumber's matcher finds numbers of every country in running text, with US as the
// region for numbers written without a country code. It is lenient on purpose (POSSIBLE): a
// number with a made-up exchange is still a number to remove. Seven-digit local numbers
// ("555-0119") fall below its length rules and are matched by shape.
#include "research/phone_entities.h"

#include <phonenumbers/phonenumbermatch.h>
#include <phonenumbers/phonenumbermatcher.h>
#include <phonenumbers/phonenumberutil.h>

#include <string>

#include "base/utf8.h"
#include "research/regex.h"

namespace calvadi::research {

std::vector<Entity> find_phone_numbers(std::string_view text) {
    std::vector<Entity> found;
    static const Regex local(R"((?<![\d-])\d{3}[-.]\d{4}\b)");
    for (const TextSpan& s : local.find_all(text)) found.push_back({s, "PHONE_NUMBER", 0.5f});

    if (!is_valid_utf8(text)) return found;  // the matcher expects valid UTF-8
    using i18n::phonenumbers::PhoneNumberMatch;
    using i18n::phonenumbers::PhoneNumberMatcher;
    using i18n::phonenumbers::PhoneNumberUtil;
    // The matcher is slow on long text, so it reads only the runs that could hold a number: a
    // digit, then digits and separators, then a digit, with any "+" or "(" before.
    static const Regex candidate(R"([+(]*\d[\d\s().\-/]{4,}\d)");
    for (const TextSpan& run : candidate.find_all(text)) {
        const std::string subject(text.substr(run.begin, run.end - run.begin));
        PhoneNumberMatcher matcher(*PhoneNumberUtil::GetInstance(), subject, "US",
                                   PhoneNumberMatcher::POSSIBLE, 1000);
        PhoneNumberMatch match;
        while (matcher.HasNext() && matcher.Next(&match)) {
            const std::size_t begin = run.begin + static_cast<std::size_t>(match.start());
            const std::size_t end = begin + static_cast<std::size_t>(match.length());
            if (end <= run.end) found.push_back({{begin, end}, "PHONE_NUMBER", 0.8f});
        }
    }
    return found;
}

}  // namespace calvadi::research
