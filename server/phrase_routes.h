// GET /phrases/status and POST /phrases/gloss: what the phrase lexicon offers, and glossing one
// article's text. The article travels in the POST body, never in the address.
#pragma once

namespace calvadi::server {

struct App;

void install_phrase_routes(App& app);

}  // namespace calvadi::server
