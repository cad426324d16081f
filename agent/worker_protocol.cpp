#include "agent/worker_protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace calvadi::agent {

namespace {

// Labels bind each answer to one direction, so an answer taken from one side can never be
// replayed as the other side's.
constexpr std::string_view WORKER_LABEL = "calvadi model worker answers";
constexpr std::string_view PROXY_LABEL = "calvadi proxy answers";

// Deeper nesting is refused before decoding: the decoder recurses once per level, and a frame of
// nested one-element arrays would otherwise exhaust the stack.
constexpr int MAX_MESSAGE_DEPTH = 32;

constexpr std::chrono::milliseconds LIVENESS_SLICE{1000};
// Keeps a far deadline's milliseconds within poll's int argument; the wait simply repeats.
constexpr std::chrono::milliseconds LONGEST_POLL{60'000};

void ensure_sodium() {
    // Thread-safe and idempotent; fails only when the system has no random source at all.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Closes the descriptor unless it was handed out.
class FdGuard {
  public:
    explicit FdGuard(int fd) : fd_(fd) {}
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    ~FdGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// Milliseconds to wait in one poll: the time left, capped at one liveness slice when someone
// asks for liveness checks. -1 (forever) only with no deadline and no check.
int wait_slice_ms(Deadline deadline, bool sliced) {
    if (deadline == NO_DEADLINE && !sliced) return -1;
    const std::chrono::milliseconds cap = sliced ? LIVENESS_SLICE : LONGEST_POLL;
    if (deadline == NO_DEADLINE) return static_cast<int>(cap.count());
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds>(left, {}, cap).count());
}

// Waits until `fd` is ready for `events`. Throws timed_out or peer_exited.
void wait_ready(int fd, short events, Deadline deadline, const StillAlive& alive) {
    while (true) {
        if (Clock::now() >= deadline) throw ProtocolError(ProtocolFailure::timed_out, "timed out");
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, wait_slice_ms(deadline, static_cast<bool>(alive)));
        if (ready > 0) return;  // readable, writable, or an error the next call reports
        if (ready < 0 && errno != EINTR) {
            throw ProtocolError(ProtocolFailure::closed, errno_text("poll"));
        }
        if (ready == 0 && alive && !alive()) {
            throw ProtocolError(ProtocolFailure::peer_exited, "the other end has exited");
        }
    }
}

void read_exact(int fd, char* out, std::size_t size, Deadline deadline, const StillAlive& alive) {
    std::size_t done = 0;
    while (done < size) {
        wait_ready(fd, POLLIN, deadline, alive);
        const ssize_t n = ::recv(fd, out + done, size - done, MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            throw ProtocolError(ProtocolFailure::closed, "connection closed");
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            throw ProtocolError(ProtocolFailure::closed, errno_text("recv"));
        }
    }
}

void write_all(int fd, std::string_view bytes, Deadline deadline) {
    while (!bytes.empty()) {
        wait_ready(fd, POLLOUT, deadline, {});
        // MSG_NOSIGNAL: a peer that went away is an error here, not a SIGPIPE for the process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            throw ProtocolError(ProtocolFailure::closed, errno_text("send"));
        }
    }
}

// Accepts any MessagePack value but stops at the nesting limit.
class DepthCheck : public nlohmann::json_sax<nlohmann::json> {
  public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    bool enter() { return ++depth_ <= MAX_MESSAGE_DEPTH; }
    bool leave() {
        --depth_;
        return true;
    }
    int depth_ = 0;
};

std::string_view as_text(const std::array<unsigned char, 32>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string random_challenge() {
    ensure_sodium();
    std::string challenge(CHALLENGE_BYTES, '\0');
    randombytes_buf(challenge.data(), challenge.size());
    return challenge;
}

bool answer_matches(const Key& key, Direction direction, std::string_view challenge,
                    std::string_view answer) {
    if (answer.size() != crypto_auth_hmacsha256_BYTES) return false;
    std::string message(direction == Direction::worker_to_proxy ? WORKER_LABEL : PROXY_LABEL);
    message.append(challenge);
    return crypto_auth_hmacsha256_verify(reinterpret_cast<const unsigned char*>(answer.data()),
                                         reinterpret_cast<const unsigned char*>(message.data()),
                                         message.size(), key.data()) == 0;
}

void set_no_delay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // latency only: failure is fine
}

}  // namespace

Key random_key() {
    ensure_sodium();
    Key key;
    randombytes_buf(key.data(), key.size());
    return key;
}

std::string key_to_hex(const Key& key) {
    std::string hex(KEY_BYTES * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), key.data(), key.size());
    hex.pop_back();  // the terminating NUL
    return hex;
}

std::optional<Key> key_from_hex(std::string_view hex) {
    if (hex.size() != KEY_BYTES * 2) return std::nullopt;
    const auto lower_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    if (!std::all_of(hex.begin(), hex.end(), lower_hex)) return std::nullopt;
    Key key;
    std::size_t written = 0;
    if (sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &written,
                       nullptr) != 0 ||
        written != KEY_BYTES) {
        return std::nullopt;
    }
    return key;
}

std::optional<Key> read_key_line(int fd) {
    // One byte at a time: nothing past the line feed may be consumed from a shared descriptor.
    std::string line;
    while (line.size() <= KEY_BYTES * 2) {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        line.push_back(c);
    }
    auto key = key_from_hex(line);
    sodium_memzero(line.data(), line.size());
    return key;
}

void send_frame(int fd, std::string_view payload, Deadline deadline) {
    if (payload.size() > MAX_FRAME_BYTES) {
        throw ProtocolError(
            ProtocolFailure::too_large,
            "message of " + std::to_string(payload.size()) + " bytes exceeds the frame limit");
    }
    const auto size = static_cast<std::uint32_t>(payload.size());
    std::string frame;
    frame.reserve(4 + payload.size());
    frame.push_back(static_cast<char>(size >> 24));
    frame.push_back(static_cast<char>(size >> 16));
    frame.push_back(static_cast<char>(size >> 8));
    frame.push_back(static_cast<char>(size));
    frame.append(payload);
    write_all(fd, frame, deadline);
}

std::string read_frame(int fd, Deadline deadline, const StillAlive& alive) {
    unsigned char header[4];
    read_exact(fd, reinterpret_cast<char*>(header), sizeof header, deadline, alive);
    const std::uint32_t size = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    if (size > MAX_FRAME_BYTES) {
        throw ProtocolError(ProtocolFailure::too_large,
                            "frame of " + std::to_string(size) + " bytes exceeds the limit");
    }
    std::string payload(size, '\0');
    read_exact(fd, payload.data(), payload.size(), deadline, alive);
    return payload;
}

std::string encode_message(const nlohmann::json& message) {
    std::string bytes;
    nlohmann::json::to_msgpack(message, nlohmann::detail::output_adapter<char>(bytes));
    return bytes;
}

nlohmann::json decode_message(std::string_view bytes) {
    DepthCheck depth;
    if (!nlohmann::json::sax_parse(bytes, &depth, nlohmann::json::input_format_t::msgpack)) {
        throw ProtocolError(ProtocolFailure::malformed, "message is not valid MessagePack");
    }
    nlohmann::json message = nlohmann::json::from_msgpack(bytes, true, false);
    if (!message.is_object()) {
        throw ProtocolError(ProtocolFailure::malformed, "message is not a map");
    }
    return message;
}

void send_message(int fd, const nlohmann::json& message, Deadline deadline) {
    send_frame(fd, encode_message(message), deadline);
}

std::optional<std::string> text_field(const nlohmann::json& message, std::string_view key) {
    if (!message.is_object()) return std::nullopt;
    const auto field = message.find(key);
    if (field == message.end() || !field->is_string()) return std::nullopt;
    return field->get<std::string>();
}

nlohmann::json read_message(int fd, Deadline deadline, const StillAlive& alive) {
    return decode_message(read_frame(fd, deadline, alive));
}

std::array<unsigned char, 32> challenge_answer(const Key& key, Direction direction,
                                               std::string_view challenge) {
    std::string message(direction == Direction::worker_to_proxy ? WORKER_LABEL : PROXY_LABEL);
    message.append(challenge);
    std::array<unsigned char, crypto_auth_hmacsha256_BYTES> answer{};
    crypto_auth_hmacsha256(answer.data(), reinterpret_cast<const unsigned char*>(message.data()),
                           message.size(), key.data());
    return answer;
}

void authenticate_worker(int fd, const Key& key, Deadline deadline, const StillAlive& alive) {
    const std::string challenge = random_challenge();
    send_frame(fd, challenge, deadline);
    // The worker's answer to our challenge, then its own challenge.
    const std::string reply = read_frame(fd, deadline, alive);
    if (reply.size() != crypto_auth_hmacsha256_BYTES + CHALLENGE_BYTES) {
        throw ProtocolError(ProtocolFailure::refused, "the worker's handshake has the wrong size");
    }
    const std::string_view answer = std::string_view(reply).substr(0, crypto_auth_hmacsha256_BYTES);
    const std::string_view theirs = std::string_view(reply).substr(crypto_auth_hmacsha256_BYTES);
    // Checked before we answer anything: an unproven peer never gets a keyed answer from us.
    if (!answer_matches(key, Direction::worker_to_proxy, challenge, answer)) {
        throw ProtocolError(ProtocolFailure::refused, "the worker failed authentication");
    }
    send_frame(fd, as_text(challenge_answer(key, Direction::proxy_to_worker, theirs)), deadline);
}

void authenticate_proxy(int fd, const Key& key, Deadline deadline) {
    const std::string challenge = read_frame(fd, deadline);
    if (challenge.size() != CHALLENGE_BYTES) {
        throw ProtocolError(ProtocolFailure::refused, "the proxy's challenge has the wrong size");
    }
    const std::string ours = random_challenge();
    std::string reply(as_text(challenge_answer(key, Direction::worker_to_proxy, challenge)));
    reply.append(ours);
    send_frame(fd, reply, deadline);
    const std::string answer = read_frame(fd, deadline);
    if (!answer_matches(key, Direction::proxy_to_worker, ours, answer)) {
        throw ProtocolError(ProtocolFailure::refused, "the proxy failed authentication");
    }
}

int listen_loopback(std::uint16_t& port) {
    FdGuard fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) throw std::runtime_error(errno_text("socket"));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;  // the system picks a free port
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 1) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error(errno_text("listen"));
    }
    port = ntohs(address.sin_port);
    return fd.release();
}

int accept_connection(int listener, Deadline deadline, const StillAlive& alive) {
    while (true) {
        wait_ready(listener, POLLIN, deadline, alive);
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            set_no_delay(fd);
            return fd;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
            throw ProtocolError(ProtocolFailure::closed, errno_text("accept"));
        }
    }
}

int connect_to(const std::string& host, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        throw ProtocolError(ProtocolFailure::closed, "not an IPv4 address: " + host);
    }
    FdGuard fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) throw ProtocolError(ProtocolFailure::closed, errno_text("socket"));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw ProtocolError(ProtocolFailure::closed, errno_text("connect"));
    set_no_delay(fd.get());
    return fd.release();
}

}  // namespace calvadi::agent
