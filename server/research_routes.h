// The online research routes, answering without the agent:
//   GET /research: condition, intervention, sources (comma-separated), k (default 5, 1..10);
//     one fan-out search of the named sources.
//   GET /research/deep: condition, intervention, k (default 5, 1..10); the full research
//     workflow (plan, searches, ranking, cited summary, where treatments are offered).
// With research off both answer at once with "research_disabled" and send nothing; a "k" that is
// not a whole number is a 422.
#pragma once

namespace calvadi::server {

struct App;

void install_research_routes(App& app);

}  // namespace calvadi::server
