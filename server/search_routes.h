// The model-free search routes over the emergency corpus:
//   GET /search (and its alias /emergency/search): need, kind, location, k (default 8, 1..20)
//   GET /treatment: need, k (default 5, 1..10)
// Both answer 200 with "available" and "results"; a corpus failure is an "error" text in the body,
// a "k" that is not a whole number is a 422 before any search runs.
#pragma once

namespace calvadi::server {

struct App;

void install_search_routes(App& app);

}  // namespace calvadi::server
