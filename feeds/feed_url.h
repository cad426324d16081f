// The syntactic gate on a feed address a person subscribes to: https only, a host, and no
// credentials. The binding network checks (every resolved address public) run at each fetch,
// since what a name resolves to can change between subscribing and fetching.
//
//   std::string url = normalise_feed_url("Example.org/feed");   // "https://Example.org/feed"
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace calvadi::feeds {

// A feed address that is malformed or not allowed; its text is shown to the user.
class InvalidFeed : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Trimmed, "https://" put in front when no scheme is written, checked, and reassembled with the
// scheme in lower case and the rest unchanged. Throws InvalidFeed.
std::string normalise_feed_url(std::string_view url);

}  // namespace calvadi::feeds
