// Reading the alert service's signed feed: an RSS document in which every alert item carries
// one `signed` element of the alert namespace (bound to the prefix `cv` by the service) whose
// text is an event wrapper. Nothing else in the document is read, and nothing read here is
// trusted: each payload still goes through the signature chain.
//
// A document type declaration anywhere, in any letter case or text encoding, refuses the whole
// feed: no DTD, entity declaration or external entity is ever processed.
//
//   for (const std::string& wrapper : signed_payloads(body)) verify_event(wrapper, ...);
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace calvadi::alerts {

// The namespace of the alert service's feed extension: the built-in alert base URL followed by
// "/ns/alerts/1.0". It names the format, so a different base URL in the settings leaves it as is.
extern const std::string_view CV_NS;

// A feed that cannot be read: malformed XML or a document type declaration.
class FeedError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The trimmed, non-empty text of every `signed` element of CV_NS, in document order. The
// document is UTF-8 or any encoding its byte order mark or declaration names. Throws FeedError.
std::vector<std::string> signed_payloads(std::string_view document);

}  // namespace calvadi::alerts
