// A JSON object as a route's 200 answer.
#pragma once

#include <httplib.h>

#include "base/json_writer.h"

namespace calvadi::server {

inline void send_json(httplib::Response& response, const json::Json& body) {
    response.set_content(json::write_compact(body), "application/json");
}

}  // namespace calvadi::server
