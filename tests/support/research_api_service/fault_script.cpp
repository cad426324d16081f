/*
 * Maps fault names to and from their enum values by scanning one table, and keeps the per-prefix
 * fault script behind a mutex so callers on different threads can set and take faults at once. set
 * arms or replaces the entry for a prefix. clear and clear_all drop entries. take picks the
 * longest matching prefix for a request path, counts an armed entry down and erases it when its
 * count runs out.
 */
#include "support/research_api_service/fault_script.h"

#include <array>
#include <utility>

namespace calvadi::testing {
namespace {

// Both lookups scan this one table, so a fault and its name stay paired in a single place.
constexpr std::array<std::pair<ResearchFault, std::string_view>, 12> FAULT_NAMES{{
    {ResearchFault::status_429, "status_429"},
    {ResearchFault::status_500, "status_500"},
    {ResearchFault::status_503, "status_503"},
    {ResearchFault::delay, "delay"},
    {ResearchFault::stall, "stall"},
    {ResearchFault::truncated_json, "truncated_json"},
    {ResearchFault::huge_body, "huge_body"},
    {ResearchFault::html_error, "html_error"},
    {ResearchFault::redirect, "redirect"},
    {ResearchFault::invalid_utf8, "invalid_utf8"},
    {ResearchFault::gdelt_rate_notice, "gdelt_rate_notice"},
    {ResearchFault::gdelt_keyword_error, "gdelt_keyword_error"},
}};

}  // namespace

std::string_view research_fault_name(ResearchFault fault) {
    for (const auto& [known, name] : FAULT_NAMES) {
        if (known == fault) return name;
    }
    // A value outside the table gets an empty name.
    return "";
}

std::optional<ResearchFault> research_fault_from_name(std::string_view name) {
    for (const auto& [fault, known] : FAULT_NAMES) {
        if (known == name) return fault;
    }
    return std::nullopt;
}

void FaultScript::set(std::string path_prefix, ResearchFault fault, int responses) {
    std::lock_guard lock(mutex_);
    // A count of zero clears the prefix, so no entry is stored with nothing left to play.
    if (responses == 0) {
        entries_.erase(path_prefix);
        return;
    }
    entries_[std::move(path_prefix)] = {fault, responses};
}

void FaultScript::clear(const std::string& path_prefix) {
    std::lock_guard lock(mutex_);
    entries_.erase(path_prefix);
}

void FaultScript::clear_all() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

std::optional<ResearchFault> FaultScript::take(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto chosen = entries_.end();
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
        // A match replaces the choice only when its prefix is longer. With "/" and
        // "/entrez/eutils" set, "/entrez/eutils/esearch.fcgi" takes the second. Two different
        // prefixes of one length cannot both match the same path.
        const bool longer = chosen == entries_.end() || entry->first.size() > chosen->first.size();
        if (path.starts_with(entry->first) && longer) chosen = entry;
    }
    if (chosen == entries_.end()) return std::nullopt;
    // The fault is copied out before the entry may be erased below.
    const ResearchFault fault = chosen->second.fault;
    // ALWAYS entries are never counted down. An entry armed with 1 plays now and is erased, so the
    // next request under it gets no fault.
    if (chosen->second.remaining != ResearchApiService::ALWAYS && --chosen->second.remaining == 0) {
        entries_.erase(chosen);
    }
    return fault;
}

}  // namespace calvadi::testing
