#include "agent/tools/facility_query.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/text.h"
#include "emergency/pattern.h"

namespace calvadi::agent {
namespace {

using emergency::Pattern;

// A trailing place: a preposition, then one to four words that run to the end of the message.
// One pattern finds the preposition, the other the words after it; both take the leftmost
// candidate.
constexpr std::string_view PLACE_WORDS = R"(\w[\w.'-]*(?:\s+\w[\w.'-]*){0,3})";

const Pattern& place_preposition_pattern() {
    static const Pattern pattern(std::string(R"(\b(?:in|near|at|around)(?=\s+)") +
                                     std::string(PLACE_WORDS) + R"([\s.!?]*$))",
                                 Pattern::Case::Insensitive);
    return pattern;
}

const Pattern& place_words_pattern() {
    static const Pattern pattern(std::string(R"(\b(?:in|near|at|around)\s+\K)") +
                                     std::string(PLACE_WORDS) + R"((?=[\s.!?]*$))",
                                 Pattern::Case::Insensitive);
    return pattern;
}

// "..., I'm" left over from "where is a vet, I'm in Dayton".
const Pattern& trailing_pronoun_pattern() {
    static const Pattern pattern(R"([,;]?\s*\b(?:i'm|im|i am|we're|were|we are|i|we)$)",
                                 Pattern::Case::Insensitive);
    return pattern;
}

// A CAT scan is imaging, not a pet.
const Pattern& cat_scan_pattern() {
    static const Pattern pattern(R"(\bcat\s+scan\b)", Pattern::Case::Insensitive);
    return pattern;
}

const Pattern& pet_pattern() {
    static const Pattern pattern(
        R"(\b(?:dogs?|cats?|pupp(?:y|ies)|kittens?|pets?|birds?|rabbits?|hamsters?|ferrets?|)"
        R"(horses?|goats?|animals?)\b)",
        Pattern::Case::Insensitive);
    return pattern;
}

// A place whose first word is one of these is not a place ("near me", "at home").
constexpr std::array<std::string_view, 15> NOT_PLACE_STARTS = {
    "a",    "an",   "me",   "my",   "her",   "his",   "our",  "the",
    "back", "here", "home", "your", "front", "their", "there"};

// "cut on my hand at home", "pain in chest": body parts are where it hurts, not where one is.
constexpr std::array<std::string_view, 23> BODY_PARTS = {
    "arm",   "ear",   "eye",   "hip",   "leg",     "back",    "face",    "foot",
    "hand",  "head",  "knee",  "neck",  "side",    "ankle",   "belly",   "chest",
    "groin", "mouth", "thigh", "wrist", "abdomen", "stomach", "shoulder"};

struct InjuryFrame {
    std::vector<std::string_view> terms;
    std::string_view frame;
};

// In priority order: the first row with a term found in the sentence names the injury.
const std::vector<InjuryFrame>& injury_frames() {
    static const std::vector<InjuryFrame> frames = {
        {{"gunshot", "got shot", "been shot", "was shot", "shot in", "shooting"},
         "gunshot wound trauma"},
        {{"stabbed", "stab wound"}, "stab wound penetrating trauma"},
        {{"bleeding out"}, "severe bleeding hemorrhage trauma"},
        {{"hit by a car"}, "blunt trauma car accident"},
        {{"car accident", "car crash"}, "car accident injury trauma"},
        {{"overdos"}, "drug overdose poisoning"},
    };
    return frames;
}

// Where the leftmost match starts in `text`, or nothing.
std::optional<std::string_view> first_match(const Pattern& pattern, std::string_view text) {
    const auto found = pattern.matches(text);
    if (found.empty()) return std::nullopt;
    return found.front();
}

std::size_t offset_in(std::string_view text, std::string_view part) {
    return static_cast<std::size_t>(part.data() - text.data());
}

bool contains(const auto& words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

std::string_view trim_chars(std::string_view text, std::string_view chars) {
    const auto first = text.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(chars);
    return text.substr(first, last - first + 1);
}

constexpr std::string_view RESIDUAL_EDGES = " ,.;";

std::vector<std::string> place_tokens(std::string_view place) {
    std::vector<std::string> tokens;
    std::size_t at = 0;
    while (at < place.size()) {
        const auto start = place.find_first_not_of(" \t\r\n\f\v", at);
        if (start == std::string_view::npos) break;
        auto end = place.find_first_of(" \t\r\n\f\v", start);
        if (end == std::string_view::npos) end = place.size();
        tokens.push_back(to_lower(trim_chars(place.substr(start, end - start), ".,!?'\"")));
        at = end;
    }
    return tokens;
}

bool acceptable_place(std::string_view place) {
    const auto tokens = place_tokens(place);
    if (tokens.empty() || contains(NOT_PLACE_STARTS, tokens.front())) return false;
    return std::none_of(tokens.begin(), tokens.end(),
                        [](const std::string& token) { return contains(BODY_PARTS, token); });
}

// What the sentence asks for once the place is cut off.
std::string residual_before(std::string_view message, std::size_t cut) {
    std::string_view residual = trim_chars(message.substr(0, cut), RESIDUAL_EDGES);
    if (const auto pronoun = first_match(trailing_pronoun_pattern(), residual)) {
        residual = trim_chars(residual.substr(0, offset_in(residual, *pronoun)), RESIDUAL_EDGES);
    }
    return std::string(residual.empty() ? message : residual);
}

struct PlaceSplit {
    std::string place;  // empty when the sentence ends in no place
    std::string residual;
};

PlaceSplit split_trailing_place(std::string_view message) {
    const auto preposition = first_match(place_preposition_pattern(), message);
    const auto words = first_match(place_words_pattern(), message);
    if (!preposition || !words) return {"", std::string(message)};
    // A full stop after the last word ends the sentence, it is not part of the place: "Fresno."
    // would match no place at all.
    const std::string_view place = trim_chars(*words, " \t\r\n\f\v.");
    // Only the leftmost candidate counts: "near me in Boston" is not retried as "in Boston".
    if (!acceptable_place(place)) return {"", std::string(message)};
    return {std::string(place), residual_before(message, offset_in(message, *preposition))};
}

bool names_a_pet(std::string_view message) {
    std::string without_scans;
    std::size_t at = 0;
    for (std::string_view scan : cat_scan_pattern().matches(message)) {
        without_scans.append(message.substr(at, offset_in(message, scan) - at)).append(" ");
        at = offset_in(message, scan) + scan.size();
    }
    without_scans.append(message.substr(at));
    return pet_pattern().found_in(without_scans);
}

std::optional<std::string_view> injury_frame(std::string_view message) {
    const std::string lower = to_lower(message);
    for (const InjuryFrame& row : injury_frames()) {
        for (std::string_view term : row.terms) {
            if (lower.find(term) != std::string::npos) return row.frame;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<FacilityQuery> extract_facility_query(std::string_view message) {
    message = trim(message);
    const PlaceSplit split = split_trailing_place(message);
    if (names_a_pet(message)) {
        return FacilityQuery{split.residual + " — emergency veterinary animal hospital",
                             "veterinary", split.place};
    }
    const auto frame = injury_frame(message);
    if (frame)
        return FacilityQuery{std::string(*frame) + " emergency hospital", "hospital", split.place};
    if (split.place.empty()) return std::nullopt;
    return FacilityQuery{split.residual, "", split.place};
}

}  // namespace calvadi::agent
