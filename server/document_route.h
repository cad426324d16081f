// The guidance document viewer: GET /emergency/doc/{path below the documents folder}, the
// target of the section links that treatment results carry.
//
// The path is resolved (links and "..") and must stay inside the documents folder; the page is
// read as UTF-8 and decorated with heading ids and the interface's style, or sent as read when
// decoration fails.
#pragma once

namespace calvadi::server {

struct App;

void install_document_route(App& app);

}  // namespace calvadi::server
