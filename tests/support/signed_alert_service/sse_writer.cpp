/*
 * Runs one stream connection as a loop over its region's events in EventLog, turning each into SSE
 * frames and passing them through the active faults before the write callback. Faults armed when
 * the connection opens are read once in the constructor and kept in taken_ for this connection;
 * faults set to always are checked again on each applies call, which is why the loop rereads them
 * every round and depends on EventLog::poke to wake it. A write returning false ends the loop.
 */
#include "support/signed_alert_service/sse_writer.h"

#include <algorithm>
#include <thread>

namespace calvadi::testing {
namespace {

constexpr std::array STREAM_FAULTS = {
    Fault::bad_signature,    Fault::uncertified_key, Fault::replayed_seq, Fault::reordered_seq,
    Fault::truncated_stream, Fault::drops,           Fault::slow_drip,    Fault::silence,
    Fault::huge_event,       Fault::endless_data};

}  // namespace

std::string sse_event(std::int64_t id, std::string_view data) {
    std::string frame = "id: " + std::to_string(id) + "\ndata: ";
    frame += data;
    frame += "\n\n";
    return frame;
}

StreamWriter::StreamWriter(EventLog& log, const AlertSigner& signer, AlertFaults& faults,
                           StreamSettings settings, std::string region,
                           std::optional<std::int64_t> resume_after)
    : log_(log),
      signer_(signer),
      faults_(faults),
      settings_(settings),
      region_(std::move(region)),
      resume_after_(resume_after) {
    // Each stream fault's armed state is read once here via take_armed; taken_ keeps it for the
    // whole connection.
    for (const Fault fault : STREAM_FAULTS) {
        taken_[static_cast<std::size_t>(fault)] = faults_.take_armed(fault);
    }
}

bool StreamWriter::applies(Fault fault) const {
    return taken_[static_cast<std::size_t>(fault)] || faults_.is_always(fault);
}

std::string StreamWriter::frame_for(const PublishedEvent& event) const {
    std::string frame;
    // The oversized frame comes first, and the normal frame for the same event follows in the same
    // string.
    if (applies(Fault::huge_event)) {
        frame = sse_event(event.seq, oversized_wrapper(signer_, event, HUGE_EVENT_BYTES));
    }
    frame += sse_event(event.seq, served_wrapper(signer_, event, applies(Fault::bad_signature),
                                                 applies(Fault::uncertified_key)));
    return frame;
}

bool StreamWriter::drip(std::string_view bytes, const Write& write) {
    // A drip_bytes of 0 is treated as 1 so the loop advances; e.g. 20 bytes in steps of 7 go out
    // as 7, 7 and 6, with a pause and a stop check for each piece.
    const std::size_t step = std::max<std::size_t>(1, settings_.drip_bytes);
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        if (log_.stopped() || !write(bytes.substr(at, step))) return false;
        std::this_thread::sleep_for(settings_.drip_interval);
    }
    return true;
}

bool StreamWriter::send(const std::string& frame, const Write& write) {
    if (applies(Fault::truncated_stream)) {
        // Half the frame, e.g. 30 of 61 bytes, then false so the connection closes mid-event; the
        // write's result is ignored since the stream ends either way.
        write(std::string_view(frame).substr(0, frame.size() / 2));
        return false;
    }
    const int copies = applies(Fault::replayed_seq) ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
        const bool sent = applies(Fault::slow_drip) ? drip(frame, write) : write(frame);
        if (!sent) return false;
    }
    return true;
}

bool StreamWriter::pour_endless_data(const Write& write) {
    std::string lines;
    // 64 lines of 1025 bytes ("data: ", 1018 letters, newline), 65,600 bytes per write, with no
    // blank line to end the event.
    for (int i = 0; i < 64; ++i) lines += "data: " + std::string(1018, 'A') + "\n";
    while (applies(Fault::endless_data) && !log_.stopped()) {
        if (!write(lines)) return false;
    }
    return write("\n");
}

bool StreamWriter::run(const Write& write) {
    using Clock = EventLog::Clock;
    // index counts positions in the log, skipped events included; sent counts only events sent,
    // for the drops fault.
    std::size_t index = 0;  // the next of the region's events to look at
    std::size_t sent = 0;
    std::optional<std::string> held;  // reordered: waits for the event after it
    auto keepalive_due = Clock::now() + settings_.keepalive_interval;
    while (!log_.stopped()) {
        if (applies(Fault::silence)) {
            // Switching a fault pokes the log, so this wakes when silence ends.
            log_.wait_next(region_, SIZE_MAX, Clock::now() + settings_.keepalive_interval);
            keepalive_due = Clock::now() + settings_.keepalive_interval;
            continue;
        }
        if (applies(Fault::endless_data)) {
            if (!pour_endless_data(write)) return false;
            continue;
        }
        // A held frame is sent on its own once reordered_seq stops applying, so it is not lost.
        if (held && !applies(Fault::reordered_seq)) {
            if (!send(*held, write)) return false;
            held.reset();
        }
        const auto event = log_.wait_next(region_, index, keepalive_due);
        // std::nullopt also comes from pokes and from adds to other regions, so the keep-alive
        // goes out only once the deadline has really passed.
        if (!event) {
            if (Clock::now() >= keepalive_due) {
                if (!write(SSE_KEEPALIVE)) return false;
                keepalive_due = Clock::now() + settings_.keepalive_interval;
            }
            continue;
        }
        ++index;
        // index still advances past skipped events, so resuming after seq 5 reads through the
        // region's events up to 5 without sending them.
        if (resume_after_ && event->seq <= *resume_after_) continue;
        const std::string frame = frame_for(*event);
        // Under reordered_seq the first frame waits and goes out after the next one, so the client
        // sees e.g. seq 5 before seq 4.
        if (applies(Fault::reordered_seq) && !held) {
            held = frame;
            continue;
        }
        if (!send(frame, write)) return false;
        if (held) {
            if (!send(*held, write)) return false;
            held.reset();
        }
        keepalive_due = Clock::now() + settings_.keepalive_interval;
        // With drop_after_events 1, the stream ends properly after its first sent event.
        if (applies(Fault::drops) && ++sent >= settings_.drop_after_events) return true;
    }
    return true;
}

}  // namespace calvadi::testing
