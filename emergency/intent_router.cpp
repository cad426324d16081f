#include "emergency/intent_router.h"

#include <algorithm>
#include <array>
#include <set>
#include <span>

#include "base/text.h"
#include "emergency/lanes.h"
#include "emergency/pattern.h"
#include "emergency/place_text.h"

namespace calvadi::emergency {
namespace {

using json::Json;

// Guidance is always routed, so that a need with no cues still answers with first aid.
constexpr int GUIDANCE_BASELINE = 2;
// "near", "closest" say a place is wanted more plainly than a facility noun does.
constexpr int PROXIMITY_WEIGHT = 2;
constexpr int LOCATION_BONUS = 2;
constexpr std::array<std::size_t, 3> QUOTAS = {3, 2, 1};
constexpr std::size_t LATER_QUOTA = 1;
constexpr std::size_t MAX_HEAD = 3;

// Each cue set is one expression: its alternatives joined by "|" in this order.
constexpr std::array<std::string_view, 32> GUIDANCE_CUES = {
    R"(\bhow (?:do|can|should|long|much|often)\b)",
    R"(\bhow to\b)",
    R"(\bwhat (?:do|should|to do|if)\b)",
    R"(\bwhen (?:should|do)\b)",
    R"(\bsteps?\b)",
    R"(\bis it safe\b)",
    R"(\bshould i\b)",
    R"(\btreat(?:ing|ment|ments)?\b)",
    R"(\bfirst[- ]aid\b)",
    R"(\bcpr\b)",
    R"(\btourniquet\b)",
    R"(\bbandage\b)",
    R"(\bsplint\b)",
    R"(\bdress(?:ing)? (?:a )?wound\b)",
    R"(\bsymptoms?\b)",
    R"(\bsigns? of\b)",
    R"(\bprevent(?:ion|ing)?\b)",
    R"(\bpurif(?:y|ication)\b)",
    R"(\bsteriliz)",
    R"(\bdisinfect)",
    R"(\bdecontaminat)",
    R"(\bmanage\b)",
    R"(\bcare for\b)",
    R"(\bcaring for\b)",
    R"(\bprotect(?:ive|ion)\b)",
    R"(\bprocedures?\b)",
    R"(\bprotocols?\b)",
    R"(\bdos(?:e|age)\b)",
    R"(\bsurviv(?:e|al)\b)",
    R"(\bquarantine\b)",
    R"(\bisolat(?:e|ion)\b)",
    R"(\bevacuat)",
};

constexpr std::array<std::string_view, 13> PROXIMITY_CUES = {
    R"(\bnear(?:est|by)?\b)",
    R"(\bclosest\b)",
    R"(\baround (?:me|here)\b)",
    R"(\bin my area\b)",
    R"(\bwhere (?:is|are|can|do)\b)",
    R"(\bfind (?:a|an|the|me)\b)",
    R"(\btake (?:me|him|her|them)\b)",
    R"(\bdirections?\b)",
    R"(\bopen now\b)",
    R"(\b24[- ]?hour\b)",
    R"(\bwalk[- ]in\b)",
    R"(\bdrive to\b)",
    R"(\bget to\b)",
};

constexpr std::array<std::string_view, 11> FACILITY_NOUN_CUES = {
    R"(\bhospitals?\b)",      R"(\bemergency room\b)",   R"(\be\.?r\.?\b(?!\w))",
    R"(\bclinics?\b)",        R"(\burgent care\b)",      R"(\bvet(?:erinarian|erinary)?s?\b)",
    R"(\banimal hospital\b)", R"(\bpharmac(?:y|ies)\b)", R"(\btherapists?\b)",
    R"(\bpsychiatrist\b)",    R"(\btrauma cent)",
};

constexpr std::array<std::string_view, 17> RESOURCE_CUES = {
    R"(\bhotlines?\b)",
    R"(\bhelplines?\b)",
    R"(\bcrisis line\b)",
    R"(\bpoison control\b)",
    R"(\bred cross\b)",
    R"(\bfema\b)",
    R"(\bwho (?:do|should) i (?:call|contact)\b)",
    R"(\bphone numbers?\b)",
    R"(\bemergency numbers?\b)",
    R"(\b988\b)",
    R"(\bwater filter\b)",
    R"(\bgo[- ]bag\b)",
    R"(\bsupplies\b)",
    R"(\bstockpile\b)",
    R"(\bgenerator\b)",
    R"(\bration)",
    R"(\bkit\b)",
};

Pattern cue_set(std::span<const std::string_view> alternatives) {
    std::string source;
    for (const std::string_view alternative : alternatives) {
        if (!source.empty()) source += '|';
        source += alternative;
    }
    return {source, Pattern::Case::Insensitive};
}

const Pattern& guidance_cues() {
    static const Pattern cues = cue_set(GUIDANCE_CUES);
    return cues;
}
const Pattern& proximity_cues() {
    static const Pattern cues = cue_set(PROXIMITY_CUES);
    return cues;
}
const Pattern& facility_noun_cues() {
    static const Pattern cues = cue_set(FACILITY_NOUN_CUES);
    return cues;
}
const Pattern& resource_cues() {
    static const Pattern cues = cue_set(RESOURCE_CUES);
    return cues;
}

// Distinct cue texts, case aside: one word repeated three times is one signal, so it cannot
// outweigh three different ones.
int cue_count(const Pattern& cues, std::string_view text) {
    std::set<std::string> distinct;
    for (const std::string_view found : cues.matches(text)) distinct.insert(lower_text(found));
    return static_cast<int>(distinct.size());
}

std::size_t quota_at(std::size_t position) {
    return position < QUOTAS.size() ? QUOTAS[position] : LATER_QUOTA;
}

// One routed lane's ranked rows and how far the merge has read them.
struct LaneCursor {
    std::string_view name;
    const std::vector<Json>* rows;
    std::size_t weight;
    std::size_t next = 0;
};

class Merge {
  public:
    explicit Merge(std::size_t k) : k_(k) {}

    // Appends up to `n` rows of `lane` that are not already in the answer; returns how many.
    std::size_t take(LaneCursor& lane, std::size_t n) {
        std::size_t taken = 0;
        while (taken < n && lane.next < lane.rows->size() && out_.size() < k_) {
            const Json& row = (*lane.rows)[lane.next++];
            const auto id = row.find("memory_id");
            if (id != row.end() && !id->is_null() && !seen_ids_.insert(*id).second) continue;
            Json copy = row;
            copy["lane"] = lane.name;
            out_.push_back(std::move(copy));
            ++taken;
        }
        return taken;
    }

    bool full() const { return out_.size() >= k_; }
    std::vector<Json> answer() && { return std::move(out_); }

  private:
    std::size_t k_;
    std::vector<Json> out_;
    std::set<Json> seen_ids_;
};

}  // namespace

Route route(std::string_view need, std::string_view location) {
    const std::string_view text = trim(need);
    std::array<int, LANE_NAMES.size()> scores{};
    scores[static_cast<std::size_t>(Lane::Guidance)] =
        GUIDANCE_BASELINE + cue_count(guidance_cues(), text);
    scores[static_cast<std::size_t>(Lane::Facility)] =
        PROXIMITY_WEIGHT * cue_count(proximity_cues(), text) +
        cue_count(facility_noun_cues(), text) + (trim(location).empty() ? 0 : LOCATION_BONUS);
    scores[static_cast<std::size_t>(Lane::Resource)] = cue_count(resource_cues(), text);

    std::vector<std::size_t> order;  // lane numbers, in tie order before sorting
    for (std::size_t lane = 0; lane < scores.size(); ++lane) {
        if (scores[lane] > 0) order.push_back(lane);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });

    std::vector<std::string> lanes;
    std::vector<std::size_t> weights;
    std::string reason = "cues: ";
    for (std::size_t position = 0; position < order.size(); ++position) {
        const std::string name(LANE_NAMES[order[position]]);
        if (position > 0) reason += ", ";
        reason += name + "=" + std::to_string(scores[order[position]]);
        lanes.push_back(name);
        weights.push_back(quota_at(position));
    }
    return Route{std::move(lanes), std::move(weights), std::move(reason)};
}

std::vector<Json> interleave(const std::map<std::string, std::vector<Json>>& lane_results,
                             const Route& plan, std::size_t k) {
    static const std::vector<Json> no_rows;
    std::vector<LaneCursor> lanes;
    for (std::size_t i = 0; i < plan.lanes.size(); ++i) {
        const auto found = lane_results.find(plan.lanes[i]);
        const std::vector<Json>* rows = found == lane_results.end() ? &no_rows : &found->second;
        lanes.push_back({plan.lanes[i], rows, plan.weights.at(i)});
    }
    Merge merge(k);
    if (lanes.empty()) return std::move(merge).answer();

    // The head and then one row from every further lane: each lane's best row lands within the
    // first head + lanes - 1 positions.
    merge.take(lanes[0],
               lanes.size() > 1 ? std::min(MAX_HEAD, std::max<std::size_t>(1, k / 2)) : k);
    for (std::size_t i = 1; i < lanes.size(); ++i) merge.take(lanes[i], 1);

    while (!merge.full()) {
        std::size_t added = 0;
        for (LaneCursor& lane : lanes) added += merge.take(lane, lane.weight);
        if (added == 0) break;
    }
    return std::move(merge).answer();
}

}  // namespace calvadi::emergency
