// Frames, message maps and the mutual handshake between the server and a model worker, over
// real socket pairs.
#include "agent/worker_protocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"

namespace calvadi::agent {
namespace {

using namespace std::chrono_literals;

// Checks the worker protocol's frames, message codec, hex keys and challenge handshake by running
// the real functions over connected Unix socket pairs and pipes, with the test playing one side by
// hand. SocketPair gives each case a near and a far descriptor. The helpers build raw length
// headers, turn a relative wait into an absolute Deadline, and catch the ProtocolError a call
// throws so that its failure kind can be compared. The handshake tests run one side on std::async
// while the test thread runs the other, because each side blocks reading the other's frames.
struct SocketPair {
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            throw std::runtime_error("socketpair failed");
        }
        near.emplace(fds[0]);
        far.emplace(fds[1]);
    }
    void write_far(std::string_view bytes) const {
        ASSERT_EQ(::write(far->get(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
    std::optional<UniqueFd> near;
    std::optional<UniqueFd> far;
};

// Builds the four-byte big-endian length prefix by hand, so a test can announce sizes that
// send_frame would refuse; header(100) gives the bytes 0, 0, 0, 100.
std::string header(std::uint32_t size) {
    return {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
            static_cast<char>(size >> 8), static_cast<char>(size)};
}

// Deadlines are absolute clock points; in(200ms) is now plus 200 ms, fixed when the call's
// arguments are evaluated.
Deadline in(std::chrono::milliseconds wait) { return Clock::now() + wait; }

// Runs the action and returns the failure kind of the ProtocolError it throws. If the action
// returns normally, the test is failed and malformed is returned only so that the caller still has
// a value to compare.
ProtocolFailure failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const ProtocolError& error) {
        return error.failure();
    }
    ADD_FAILURE() << "no ProtocolError";
    return ProtocolFailure::malformed;
}

TEST(WorkerFrames, PayloadsUpToTheLimitArriveWhole) {
    // The sizes are an empty payload, a single byte, a payload above 64 KiB and exactly
    // MAX_FRAME_BYTES, the largest size expected to arrive whole.
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{70'000}, std::size_t{MAX_FRAME_BYTES}}) {
        SocketPair pair;
        std::string payload(size, '\0');
        // A varying pattern, (i*7+3) wrapping at 256, makes a shifted or reordered body fail the
        // comparison where an all-zero body would not.
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7 + 3);
        // Larger than the socket buffer: the writer runs beside the reader.
        auto sent =
            std::async(std::launch::async, [&] { send_frame(pair.far->get(), payload, in(20s)); });
        EXPECT_EQ(read_frame(pair.near->get(), in(20s)), payload) << size;
        // get() rethrows any exception from send_frame and waits for the writer to finish before
        // this iteration's pair is destroyed.
        sent.get();
    }
}

TEST(WorkerFrames, OversizeLengthIsRefusedBeforeAnyBody) {
    // The sender keeps the connection open and sends nothing more: a reader that tried to take
    // the announced body would wait for the deadline and report a time-out instead.
    for (const std::uint32_t size : {MAX_FRAME_BYTES + 1, 0xFFFFFFFFU}) {
        SocketPair pair;
        pair.write_far(header(size));
        EXPECT_EQ(failure_of([&] { read_frame(pair.near->get(), in(10s)); }),
                  ProtocolFailure::too_large)
            << size;
    }
    // The sending side must refuse an oversize payload too; with no reader and a 1 s deadline,
    // expecting too_large rather than timed_out requires the size to be checked before any
    // writing.
    SocketPair pair;
    EXPECT_EQ(failure_of([&] {
                  send_frame(pair.near->get(), std::string(MAX_FRAME_BYTES + 1, 'x'), in(1s));
              }),
              ProtocolFailure::too_large);
}

TEST(WorkerFrames, CutShortOrSilentStreams) {
    struct Case {
        const char* name;
        std::string bytes;
        bool close_after;
        ProtocolFailure expected;
    };
    // Closing after partial data must report closed wherever the stream stops, while an open
    // stream that goes quiet must report timed_out; the half-body cases send 54 of the 104 bytes
    // that the header and its body take.
    const std::vector<Case> cases = {
        {"nothing, closed", "", true, ProtocolFailure::closed},
        {"half a header, closed", std::string("\0\0", 2), true, ProtocolFailure::closed},
        {"half a body, closed", header(100) + std::string(50, 'a'), true, ProtocolFailure::closed},
        {"half a body, silent", header(100) + std::string(50, 'a'), false,
         ProtocolFailure::timed_out},
        {"nothing, silent", "", false, ProtocolFailure::timed_out},
    };
    for (const Case& c : cases) {
        SocketPair pair;
        if (!c.bytes.empty()) pair.write_far(c.bytes);
        // Resetting the optional destroys the far UniqueFd, which closes that end so the reader
        // sees end of stream.
        if (c.close_after) pair.far.reset();
        // The short 200 ms deadline keeps the silent cases quick, since those can only end when
        // the deadline passes.
        EXPECT_EQ(failure_of([&] { read_frame(pair.near->get(), in(200ms)); }), c.expected)
            << c.name;
    }
}

TEST(WorkerFrames, ReadGivesUpWhenThePeerIsReportedGone) {
    SocketPair pair;  // open and silent, as when a dead worker's child still holds the socket
    int checks = 0;
    // The third argument is the liveness check: it returns true on its first call and false on its
    // second, so a read with NO_DEADLINE must end with peer_exited after exactly two checks
    // instead of waiting forever.
    const auto failure = failure_of(
        [&] { read_frame(pair.near->get(), NO_DEADLINE, [&] { return ++checks < 2; }); });
    EXPECT_EQ(failure, ProtocolFailure::peer_exited);
    EXPECT_EQ(checks, 2);
}

TEST(WorkerMessages, MapsSurviveTheRoundTrip) {
    // The map mixes an embedded NUL byte, high bytes, nested lists and maps, negative and
    // fractional numbers, null and a boolean, so each kind must survive encode_message and then
    // decode_message unchanged.
    const nlohmann::json message = {{"type", "gen"},
                                    {"prompt", std::string("a\0b \xc3\xa9", 6)},
                                    {"stop", {"</tool_call>", "<|im_end|>"}},
                                    {"max_tokens", 512},
                                    {"temperature", 0.2},
                                    {"nested", {{"list", {1, -2, 3.5, nullptr, true}}}}};
    EXPECT_EQ(decode_message(encode_message(message)), message);

    // The same map then goes through a real socket as a frame, covering send_message and
    // read_message on top of the codec.
    SocketPair pair;
    send_message(pair.far->get(), message, in(1s));
    EXPECT_EQ(read_message(pair.near->get(), in(1s)), message);
}

TEST(WorkerMessages, AnythingButOneWholeMapIsMalformed) {
    // A one-key map encoding, used as the base for the truncated and trailing-byte cases.
    const std::string valid = encode_message({{"type", "ok"}});
    // Every case must fail with malformed: only input that is exactly one complete map is
    // accepted. Other top-level values, truncation, trailing bytes, the cases named for oversized
    // lengths and very deep nesting are all refused.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"reserved byte", "\xc1"},
        {"integer", encode_message(42)},
        {"list", encode_message({1, 2})},
        {"text", encode_message("ready")},
        {"map cut short", valid.substr(0, valid.size() - 1)},
        {"map then more", valid + "\x01"},
        {"text claiming 4 GiB", std::string("\x81\xa1k\xdb\xff\xff\xff\xff", 8) + "abc"},
        {"list claiming 4 GiB entries", std::string("\xdd\xff\xff\xff\xff", 5)},
        // One-element lists nested a million deep: decoding these recursively would overflow
        // the stack.
        {"deep nesting", std::string(1'000'000, '\x91') + "\xc0"},
        {"deep maps",
         [] {
             std::string bytes;
             // The 100,000-fold repetition is built inside a lambda so that it can sit in the case
             // table; like the deep lists, it must be refused without decoding that exhausts the
             // stack.
             for (int i = 0; i < 100'000; ++i) bytes += "\x81\xa1k";
             return bytes + "\xc0";
         }()},
    };
    for (const auto& [name, bytes] : cases) {
        EXPECT_EQ(failure_of([&] { decode_message(bytes); }), ProtocolFailure::malformed) << name;
    }
}

TEST(WorkerKeys, HexFormIsExactlySixtyFourLowerCaseDigits) {
    // A key must round-trip through its hex form, and a second random_key() that differs from the
    // first rules out a constant key.
    const Key key = random_key();
    const std::string hex = key_to_hex(key);
    ASSERT_EQ(hex.size(), 64U);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(key_from_hex(hex), key);
    EXPECT_NE(random_key(), key);

    // Upper-casing a hex string that has no letters a to f leaves it unchanged, so the ternary
    // falls back to 64 'G' characters to keep an invalid entry in the list.
    std::string upper = hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Each entry differs from a valid key in length, by one non-hex character, by a trailing
    // newline or in letter case, or is empty; key_from_hex must reject every one.
    const std::vector<std::string> bad = {
        hex.substr(1),
        hex + "0",
        "g" + hex.substr(1),
        " " + hex.substr(1),
        hex.substr(0, 63) + "\n",
        upper == hex ? std::string(64, 'G') : upper,
        "",
    };
    for (const std::string& text : bad) EXPECT_FALSE(key_from_hex(text)) << text;
}

TEST(WorkerKeys, KeyLineIsReadUpToItsLineFeedOnly) {
    const Key key = random_key();
    int fds[2];
    // Closing the write end at the end of the inner scope, before the read, lets read_key_line see
    // end of file after the written text.
    ASSERT_EQ(::pipe(fds), 0);
    const UniqueFd read_end(fds[0]);
    {
        const UniqueFd write_end(fds[1]);
        const std::string text = key_to_hex(key) + "\nrest";
        ASSERT_EQ(::write(write_end.get(), text.data(), text.size()),
                  static_cast<ssize_t>(text.size()));
    }
    // read_key_line must stop at the line feed: the four bytes "rest" stay in the pipe, and the
    // next read returns exactly 4.
    EXPECT_EQ(read_key_line(read_end.get()), key);
    char rest[8] = {};
    EXPECT_EQ(::read(read_end.get(), rest, sizeof rest), 4);
    EXPECT_STREQ(rest, "rest");

    // Empty input, a line too short to be a key, and 5000 bytes with no line feed must each give
    // no key.
    for (const std::string& text : {std::string(), std::string("abc\n"), std::string(5000, 'a')}) {
        ASSERT_EQ(::pipe(fds), 0);
        const UniqueFd bad_read(fds[0]);
        {
            const UniqueFd bad_write(fds[1]);
            ASSERT_EQ(::write(bad_write.get(), text.data(), text.size()),
                      static_cast<ssize_t>(text.size()));
        }
        EXPECT_FALSE(read_key_line(bad_read.get())) << text.size();
    }
}

TEST(WorkerHandshake, SameKeyAuthenticatesBothWays) {
    SocketPair pair;
    const Key key = random_key();
    // authenticate_proxy runs on the far end, as the worker, and authenticate_worker runs on the
    // near end, as the proxy; each blocks on the other's frames, so one of them needs its own
    // thread.
    auto worker =
        std::async(std::launch::async, [&] { authenticate_proxy(pair.far->get(), key, in(5s)); });
    EXPECT_NO_THROW(authenticate_worker(pair.near->get(), key, in(5s)));
    EXPECT_NO_THROW(worker.get());
    // Nothing of the handshake is left over to be mistaken for a message.
    send_message(pair.far->get(), {{"type", "ready"}}, in(1s));
    EXPECT_EQ(read_message(pair.near->get(), in(1s)), nlohmann::json({{"type", "ready"}}));
}

TEST(WorkerHandshake, WorkerWithWrongKeyGetsNoAnswerFromTheProxy) {
    SocketPair pair;
    const Key key = random_key();
    Key wrong = key;
    // Flipping the top bit of the last byte gives a key that differs from the proxy's in a single
    // bit.
    wrong[31] ^= 0x80;
    auto worker = std::async(std::launch::async, [&] {
        return failure_of([&] { authenticate_proxy(pair.far->get(), wrong, in(5s)); });
    });
    // The proxy side detects the mismatch and reports refused. The worker is expected to see only
    // closed, not refused, because the proxy never sends its own keyed answer.
    EXPECT_EQ(failure_of([&] { authenticate_worker(pair.near->get(), key, in(5s)); }),
              ProtocolFailure::refused);
    pair.near.reset();  // what the proxy does with a refused connection
    // The worker saw the connection close, never a keyed answer it could check or reuse.
    EXPECT_EQ(worker.get(), ProtocolFailure::closed);
}

TEST(WorkerHandshake, ReflectedChallengeGetsNothingSigned) {
    // A stranger hands the proxy's own challenge back as its challenge, hoping the proxy answers
    // it first. The proxy checks the stranger's answer before it signs anything.
    SocketPair pair;
    const Key key = random_key();
    // The proxy runs on a thread and closes its end once it fails, so the test thread's last read
    // can observe closed.
    auto proxy = std::async(std::launch::async, [&] {
        const auto failure =
            failure_of([&] { authenticate_worker(pair.near->get(), key, in(5s)); });
        pair.near.reset();
        return failure;
    });
    // The test plays the other side by hand. It takes the proxy's challenge and sends back a
    // 64-byte frame: 32 zero bytes followed by that same challenge, the layout a worker's reply
    // has in the tests below.
    const std::string challenge = read_frame(pair.far->get(), in(5s));
    ASSERT_EQ(challenge.size(), CHALLENGE_BYTES);
    send_frame(pair.far->get(), std::string(32, '\0') + challenge, in(5s));
    EXPECT_EQ(proxy.get(), ProtocolFailure::refused);
    // Expecting closed means the proxy sent nothing after the bad answer; any frame it had sent
    // would have been returned instead.
    EXPECT_EQ(failure_of([&] { read_frame(pair.far->get(), in(5s)); }), ProtocolFailure::closed);
}

TEST(WorkerHandshake, WorkerRefusesAProxyWithoutTheKey) {
    const Key key = random_key();
    // Each entry turns the worker's challenge into a wrong proof. One is a MAC under another key,
    // one is a MAC under the right key but in the worker_to_proxy direction, and one is 31 bytes
    // long. The direction case requires challenge_answer to bind the direction, so that the
    // worker's own kind of answer is not accepted as the proxy's.
    const std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>>
        answers = {
            {"other key",
             [&](const std::string& theirs) {
                 Key other = random_key();
                 auto mac = challenge_answer(other, Direction::proxy_to_worker, theirs);
                 return std::string(mac.begin(), mac.end());
             }},
            {"worker's own direction",
             [&](const std::string& theirs) {
                 auto mac = challenge_answer(key, Direction::worker_to_proxy, theirs);
                 return std::string(mac.begin(), mac.end());
             }},
            {"short", [](const std::string&) { return std::string(31, 'a'); }},
        };
    for (const auto& [name, answer] : answers) {
        SocketPair pair;
        auto worker = std::async(std::launch::async, [&] {
            return failure_of([&] { authenticate_proxy(pair.far->get(), key, in(5s)); });
        });
        // The test acts as the proxy: it sends a fixed challenge of 'c' bytes and reads the
        // worker's 64-byte reply, whose bytes from 32 onward are the worker's own challenge.
        send_frame(pair.near->get(), std::string(CHALLENGE_BYTES, 'c'), in(5s));
        const std::string reply = read_frame(pair.near->get(), in(5s));
        ASSERT_EQ(reply.size(), 64U);
        send_frame(pair.near->get(), answer(reply.substr(32)), in(5s));
        EXPECT_EQ(worker.get(), ProtocolFailure::refused) << name;
    }
}

TEST(WorkerHandshake, WrongSizedHandshakeFramesAreRefused) {
    const Key key = random_key();
    {
        SocketPair pair;  // a challenge of the wrong length, sent to a worker
        // A 16-byte challenge must be refused on its length alone; the frame can be written before
        // the worker side starts because the socket buffer holds it.
        send_frame(pair.near->get(), std::string(16, 'c'), in(1s));
        EXPECT_EQ(failure_of([&] { authenticate_proxy(pair.far->get(), key, in(1s)); }),
                  ProtocolFailure::refused);
    }
    {
        SocketPair pair;  // an answer without a challenge, sent to the proxy
        auto proxy = std::async(std::launch::async, [&] {
            return failure_of([&] { authenticate_worker(pair.near->get(), key, in(5s)); });
        });
        // The proxy's challenge is answered with a correct worker_to_proxy MAC but without the
        // worker's own challenge after it, so the frame is shorter than a full reply and must be
        // refused.
        const std::string challenge = read_frame(pair.far->get(), in(5s));
        auto mac = challenge_answer(key, Direction::worker_to_proxy, challenge);
        send_frame(pair.far->get(), std::string(mac.begin(), mac.end()), in(5s));
        EXPECT_EQ(proxy.get(), ProtocolFailure::refused);
    }
}

TEST(WorkerHandshake, SilentPeerTimesOut) {
    // A peer that never sends anything makes the proxy side fail with timed_out once the 200 ms
    // deadline passes.
    SocketPair pair;
    EXPECT_EQ(failure_of([&] { authenticate_worker(pair.near->get(), random_key(), in(200ms)); }),
              ProtocolFailure::timed_out);
}

}  // namespace
}  // namespace calvadi::agent
