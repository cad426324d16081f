/*
 * Frames a server-sent event stream fed in arbitrary chunks. feed splits each chunk at LF: take
 * adds the text before an LF, or a tail with no LF, to the current line, and end_line closes the
 * line and hands it to finish_line. The line, pending CRs, data and mode persist between calls, so
 * a line split across chunks resumes where it stopped. CRs are held apart from the line so a CR at
 * a chunk's end is dropped if LF follows and kept if more text does. Comment and discard modes
 * read to the end of a line without storing it.
 */
#include "alerts/sse_parser.h"

#include "base/utf8.h"

namespace calvadi::alerts {
namespace {

// `piece` without its trailing CRs, and how many there were.
std::string_view without_trailing_crs(std::string_view piece, std::size_t& crs) {
    // "ab\r\r" gives "ab" with crs 2; "\r\r" gives "" with crs 2.
    const std::size_t last = piece.find_last_not_of('\r');
    const std::size_t kept = last == std::string_view::npos ? 0 : last + 1;
    crs = piece.size() - kept;
    return piece.substr(0, kept);
}

}  // namespace

std::vector<SseItem> SseParser::feed(std::string_view chunk) {
    std::vector<SseItem> out;
    std::size_t start = 0;
    while (start < chunk.size()) {
        const std::size_t end = chunk.find('\n', start);
        if (end == std::string_view::npos) {
            take(chunk.substr(start));
            break;
        }
        take(chunk.substr(start, end - start));
        end_line(out);
        start = end + 1;
    }
    return out;
}

void SseParser::take(std::string_view piece) {
    // An empty piece comes from an LF at a chunk's start or two LFs in a row; comment text is
    // never stored.
    if (piece.empty() || mode_ == Mode::comment) return;
    std::size_t crs = 0;
    const std::string_view content = without_trailing_crs(piece, crs);
    if (mode_ == Mode::discard) {
        if (!content.empty()) discard_line_blank_ = false;
        return;
    }
    if (content.empty()) {  // only CRs: dropped if the line ends here, kept if it goes on
        trailing_crs_ += crs;
        return;
    }
    // A colon counts as a comment only at the true start of a line, not in text continuing a line
    // from an earlier chunk.
    if (line_.empty() && trailing_crs_ == 0 && content.front() == ':') {
        mode_ = Mode::comment;  // a keep-alive costs no memory, however long
        return;
    }
    // The limit counts held data, the line so far, pending CRs and the new text, so crossing it
    // drops the whole event.
    if (data_.size() + line_.size() + trailing_crs_ + content.size() > MAX_SSE_EVENT_BYTES) {
        start_discarding();
        // The line that overflowed has content, so its LF cannot be the event's blank line.
        discard_line_blank_ = false;
        return;
    }
    line_.append(trailing_crs_, '\r');
    line_.append(content);
    trailing_crs_ = crs;
}

void SseParser::start_discarding() {
    mode_ = Mode::discard;
    line_.clear();
    trailing_crs_ = 0;
    data_.clear();
    has_data_ = false;
}

void SseParser::end_line(std::vector<SseItem>& out) {
    switch (mode_) {
        case Mode::comment: mode_ = Mode::line; return;
        case Mode::discard:
            // Discarding ends only at a line that held nothing but CRs, and that end produces
            // exactly one oversized item.
            if (discard_line_blank_) {
                out.push_back({.kind = SseItem::Kind::oversized, .data = {}});
                mode_ = Mode::line;
            }
            discard_line_blank_ = true;
            return;
        case Mode::line:
            finish_line(out);
            line_.clear();
            trailing_crs_ = 0;
            return;
    }
}

// A blank line dispatches the event's data, a data line adds to it; other lines are ignored.
void SseParser::finish_line(std::vector<SseItem>& out) {
    // A blank line with no data lines produces nothing; has_data_ lets "data:" followed by a blank
    // line produce an empty event.
    if (line_.empty()) {
        if (has_data_)
            out.push_back({.kind = SseItem::Kind::event, .data = replace_invalid_utf8(data_)});
        data_.clear();
        has_data_ = false;
        return;
    }
    const std::size_t colon = line_.find(':');
    // With no colon, substr takes the whole line as the name.
    const std::string_view name = std::string_view(line_).substr(0, colon);
    if (name != "data") return;
    std::size_t value_start = colon == std::string::npos ? line_.size() : colon + 1;
    // Only one space is dropped: "data:  x" gives " x".
    if (value_start < line_.size() && line_[value_start] == ' ') ++value_start;
    if (has_data_) data_ += '\n';
    data_.append(line_, value_start);
    has_data_ = true;
}

}  // namespace calvadi::alerts
