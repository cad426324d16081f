// The alert routes: watching hazard-alert regions, the alerts in force and their history, and
// the offline guidance for one alert in force.
//   GET /alerts, /alerts/history, /alerts/active?region=   read only; before the alert runtime
//                                                          exists they answer empty results
//   POST /alerts/watch {"region"}      makes the runtime when needed; persists an accepted region
//   POST /alerts/unwatch {"region"}    forgets the region; never makes the runtime
//   POST /alerts/playbook {"id", "location"}   the location is the user's position: accepted
//                                      in the body only, never used, never logged
#pragma once

#include <cstddef>

namespace calvadi::server {

struct App;

inline constexpr std::size_t ALERT_BODY_MAX_BYTES = std::size_t{16} * 1024;

void install_alert_routes(App& app);

}  // namespace calvadi::server
