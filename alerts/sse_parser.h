// Framing of a server-sent event stream, over chunks split anywhere (inside a line, between the
// CR and LF of a line end, inside a UTF-8 character).
//
// Lines end with LF or CRLF; a blank line ends an event; a line starting with ":" is a comment
// (the service's keep-alive); any other line is a field name, optionally ":" and a value (one
// space after the colon dropped; no colon means an empty value). The values of an event's
// `data` lines, joined with LF and read as UTF-8 with invalid bytes replaced, are its data;
// every other field is ignored, since resuming relies on the signed sequence numbers.
//
// At most MAX_SSE_EVENT_BYTES of one event are held. An event that would need more (one
// over-long line, or data lines without end) is dropped up to its blank line and reported once
// as oversized; the pieces of an over-long line are never read as lines of their own.
//
//   SseParser parser;
//   for (const SseItem& item : parser.feed(chunk)) ...
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace calvadi::alerts {

// Room for the largest event wrapper that can verify (65,536 base64 characters of envelope,
// its key id and signature) with ample margin.
inline constexpr std::size_t MAX_SSE_EVENT_BYTES = 98'304;

struct SseItem {
    enum class Kind { event, oversized };
    Kind kind = Kind::event;
    std::string data;  // empty for an oversized event

    bool operator==(const SseItem&) const = default;
};

class SseParser {
  public:
    // Reads the next piece of the stream; returns the events it completed, in order.
    std::vector<SseItem> feed(std::string_view chunk);
    // Bytes of the current event held now; never more than MAX_SSE_EVENT_BYTES.
    std::size_t held_bytes() const { return data_.size() + line_.size(); }

  private:
    enum class Mode { line, comment, discard };

    void take(std::string_view piece);
    void end_line(std::vector<SseItem>& out);
    void finish_line(std::vector<SseItem>& out);
    void start_discarding();

    Mode mode_ = Mode::line;
    std::string line_;                // the line read so far, without its trailing CRs
    std::size_t trailing_crs_ = 0;    // CRs after line_: dropped at the line end, kept otherwise
    std::string data_;                // the event's data lines so far, joined with LF
    bool has_data_ = false;           // a data line was read, possibly with an empty value
    bool discard_line_blank_ = true;  // while discarding: the current line holds only CRs
};

}  // namespace calvadi::alerts
