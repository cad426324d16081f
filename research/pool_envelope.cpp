/*
 * Supplies now_ms, the monotonic clock in milliseconds that each envelope stamps at creation and
 * later tests for expiry.
 */
#include "research/pool_envelope.h"

#include <chrono>

namespace calvadi::research {

double now_ms() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration<double, std::milli>(since).count();
}

}  // namespace calvadi::research
