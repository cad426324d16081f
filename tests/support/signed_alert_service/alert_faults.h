// The faults the signed alert service stand-in can play, and the switchboard that holds which
// are on. A fault is either on until switched off, or armed for a number of responses and then
// off by itself, so that a test can have exactly one stream cut or one failing poll without
// racing the client's reconnect.
//
// A certificate or feed response takes each fault that shapes it. A stream connection takes the
// armed faults when it opens and keeps them for its life; faults switched on until further
// notice it follows as they are switched, event by event.
//
//   AlertFaults faults;
//   faults.set_for(Fault::status_500, 1);
//   if (faults.take(Fault::status_500)) ...   // true once, then false
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

namespace calvadi::testing {

enum class Fault {
    // Signing and certificates
    bad_signature,       // events carry a signature that does not verify
    uncertified_key,     // events signed by a key the certificate does not name, under its key id
    foreign_root,        // the certificate is signed by another trust root
    expired_delegation,  // the certificate ended a day ago
    rotated_delegation,  // switched on: a new key and key id sign; the old certificate is still
                         // served until the fault is off (switched off or its count spent)
    // Sequence
    replayed_seq,   // every event is sent twice
    reordered_seq,  // events go out in swapped pairs (on a stream, one waits for the next)
    // Stream transport
    truncated_stream,  // the connection closes in the middle of an event
    drops,             // the connection closes after a set number of events
    slow_drip,         // events are sent a few bytes at a time
    silence,           // after the headers nothing at all, not even keep-alives
    huge_event,        // a signed event of 2 MiB goes before the others
    endless_data,      // data lines without end, until switched off
    // Feed document
    xxe_feed,               // a DOCTYPE with external entities, one used in an item
    doctype_after_comment,  // the DOCTYPE after a leading comment of more than 2048 bytes
    malformed_xml,          // mismatched closing tag
    oversized_body,         // more than 4 MiB on the wire
    gzip_bomb,              // about 16 KiB of gzip that inflates to 16 MiB
    // Any route
    redirect_to_http,  // 302 to the same resource on plain http
    status_500,
};

inline constexpr std::size_t FAULT_COUNT = static_cast<std::size_t>(Fault::status_500) + 1;

// "bad_signature", ...: the names the service program's commands use.
std::string_view fault_name(Fault fault);
std::optional<Fault> fault_from_name(std::string_view name);

class AlertFaults {
  public:
    // On for every response until switched off, or off.
    void set(Fault fault, bool on);
    // On for the next `responses` responses that take it.
    void set_for(Fault fault, int responses);
    bool is_on(Fault fault) const;
    // On until switched off.
    bool is_always(Fault fault) const;
    // Whether the fault shapes this response; an armed count goes down by one.
    bool take(Fault fault);
    // Takes the fault only when it is armed with a count.
    bool take_armed(Fault fault);

  private:
    static constexpr int ALWAYS = -1;
    mutable std::mutex mutex_;  // guards remaining_
    // Per fault: 0 off, ALWAYS on, n > 0 on for n more responses.
    std::array<int, FAULT_COUNT> remaining_{};
};

}  // namespace calvadi::testing
