/*
 * Maps each fault to the name the service program's commands use and back, and keeps one counter
 * per fault that decides whether a response is shaped by it. set and set_for only write a counter,
 * is_on and is_always only read one, and take and take_armed test and count down in a single
 * locked step. Because of that single step, two responses running at once cannot both use up the
 * last armed count.
 */
#include "support/signed_alert_service/alert_faults.h"

namespace calvadi::testing {
namespace {

// A name's position must equal its fault's enum value, because both lookups below go by index.
constexpr std::array<std::string_view, FAULT_COUNT> NAMES = {"bad_signature",
                                                             "uncertified_key",
                                                             "foreign_root",
                                                             "expired_delegation",
                                                             "rotated_delegation",
                                                             "replayed_seq",
                                                             "reordered_seq",
                                                             "truncated_stream",
                                                             "drops",
                                                             "slow_drip",
                                                             "silence",
                                                             "huge_event",
                                                             "endless_data",
                                                             "xxe_feed",
                                                             "doctype_after_comment",
                                                             "malformed_xml",
                                                             "oversized_body",
                                                             "gzip_bomb",
                                                             "redirect_to_http",
                                                             "status_500"};

std::size_t index_of(Fault fault) { return static_cast<std::size_t>(fault); }

}  // namespace

std::string_view fault_name(Fault fault) { return NAMES[index_of(fault)]; }

// A linear search: an unknown name gives nullopt, and the index found converts back to the fault
// because the order matches the enum.
std::optional<Fault> fault_from_name(std::string_view name) {
    for (std::size_t i = 0; i < NAMES.size(); ++i) {
        if (NAMES[i] == name) return static_cast<Fault>(i);
    }
    return std::nullopt;
}

void AlertFaults::set(Fault fault, bool on) {
    std::lock_guard lock(mutex_);
    // Either value replaces any armed count still left, so switching on or off cancels a set_for
    // in progress.
    remaining_[index_of(fault)] = on ? ALWAYS : 0;
}

void AlertFaults::set_for(Fault fault, int responses) {
    std::lock_guard lock(mutex_);
    // A count of zero or less switches the fault off; set_for(status_500, 2) lets two takes
    // succeed and the third fail.
    remaining_[index_of(fault)] = responses > 0 ? responses : 0;
}

bool AlertFaults::is_on(Fault fault) const {
    std::lock_guard lock(mutex_);
    return remaining_[index_of(fault)] != 0;
}

bool AlertFaults::is_always(Fault fault) const {
    std::lock_guard lock(mutex_);
    return remaining_[index_of(fault)] == ALWAYS;
}

bool AlertFaults::take(Fault fault) {
    std::lock_guard lock(mutex_);
    int& remaining = remaining_[index_of(fault)];
    if (remaining == 0) return false;
    // ALWAYS is negative, so it is never counted down; an armed 1 becomes 0 and the fault is off.
    if (remaining > 0) --remaining;
    return true;
}

bool AlertFaults::take_armed(Fault fault) {
    std::lock_guard lock(mutex_);
    int& remaining = remaining_[index_of(fault)];
    // A fault switched on until further notice (ALWAYS, negative) is not taken here, so a stream
    // that takes armed faults at opening still follows it event by event.
    if (remaining <= 0) return false;
    --remaining;
    return true;
}

}  // namespace calvadi::testing
