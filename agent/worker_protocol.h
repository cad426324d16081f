// The wire protocol between the server (the proxy) and a model worker process, used by both ends.
//
// A frame is a 4-byte big-endian length followed by that many bytes; every message is a map
// encoded as MessagePack. Before any message flows the two ends prove to each other that they
// hold the same 32-byte key: the proxy challenges first and checks the worker's answer before it
// answers the worker's own challenge, so a stranger cannot use the proxy to compute answers.
//
//   Key key = random_key();                         // handed to the worker on its standard input
//   authenticate_worker(connection, key, deadline); // proxy side, throws ProtocolError
//   send_message(connection, {{"type", "gen"}, ...}, deadline);
//   nlohmann::json reply = read_message(connection, deadline, [&] { return worker_alive(); });
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace calvadi::agent {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline NO_DEADLINE = Deadline::max();

// A frame announcing more than this is refused before anything is allocated for it.
inline constexpr std::uint32_t MAX_FRAME_BYTES = 16U * 1024U * 1024U;
inline constexpr std::size_t KEY_BYTES = 32;
inline constexpr std::size_t CHALLENGE_BYTES = 32;

using Key = std::array<unsigned char, KEY_BYTES>;

enum class ProtocolFailure {
    timed_out,    // the deadline passed
    closed,       // end of stream or an I/O error
    peer_exited,  // the liveness check said the other end is gone
    too_large,    // a frame longer than MAX_FRAME_BYTES was announced
    malformed,    // bytes that are not a message map of the expected shape
    refused,      // the other end failed authentication
};

class ProtocolError : public std::runtime_error {
  public:
    ProtocolError(ProtocolFailure failure, const std::string& reason)
        : std::runtime_error(reason), failure_(failure) {}
    ProtocolFailure failure() const { return failure_; }

  private:
    ProtocolFailure failure_;
};

// Asked between waits of at most one second while a read is blocked; returning false abandons
// the read with ProtocolFailure::peer_exited. Lets the proxy notice a dead worker whose socket is
// still held open by someone else.
using StillAlive = std::function<bool()>;

// Fresh key from the system's secure random source.
Key random_key();
// 64 lower-case hexadecimal characters.
std::string key_to_hex(const Key& key);
// Exactly 64 hexadecimal characters, nothing else; std::nullopt otherwise.
std::optional<Key> key_from_hex(std::string_view hex);
// Reads one line (at most 64 hexadecimal characters and a line feed) from `fd` and decodes it.
std::optional<Key> read_key_line(int fd);

// Frames on a connected stream socket. All calls wait at most until `deadline`.
void send_frame(int fd, std::string_view payload, Deadline deadline);
std::string read_frame(int fd, Deadline deadline, const StillAlive& alive = {});

// Message maps inside frames.
std::string encode_message(const nlohmann::json& message);
// Throws ProtocolError(malformed) for anything that is not one complete MessagePack map.
nlohmann::json decode_message(std::string_view bytes);
void send_message(int fd, const nlohmann::json& message, Deadline deadline);
// The text under `key` in a message map; std::nullopt when absent or not text.
std::optional<std::string> text_field(const nlohmann::json& message, std::string_view key);
nlohmann::json read_message(int fd, Deadline deadline, const StillAlive& alive = {});

// The keyed answer to `challenge` for one direction of the handshake.
enum class Direction { worker_to_proxy, proxy_to_worker };
std::array<unsigned char, 32> challenge_answer(const Key& key, Direction direction,
                                               std::string_view challenge);

// The two halves of the mutual handshake. Both throw ProtocolError; refused means the other end
// does not hold the key.
void authenticate_worker(int fd, const Key& key, Deadline deadline, const StillAlive& alive = {});
void authenticate_proxy(int fd, const Key& key, Deadline deadline);

// Sockets for the two ends, close-on-exec, with Nagle's delay off (frames are small and each one
// is waited for).
int listen_loopback(std::uint16_t& port);
// Waits for one connection until `deadline`; throws ProtocolError.
int accept_connection(int listener, Deadline deadline, const StillAlive& alive = {});
// Connects to host:port; throws ProtocolError(closed) with the reason.
int connect_to(const std::string& host, std::uint16_t port);

}  // namespace calvadi::agent
