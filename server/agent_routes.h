// The chat route, conversation reset and the model install routes: status, start or resume,
// cancel and removal of the downloaded model.
#pragma once

#include <cstddef>

namespace calvadi::server {

struct App;

// A chat body holds a message and up to a few dozen earlier turns; anything larger is refused
// with 413 before it is read.
inline constexpr std::size_t AGENT_BODY_MAX_BYTES = std::size_t{256} * 1024;

void install_agent_routes(App& app);

}  // namespace calvadi::server
