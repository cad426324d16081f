#include "agent/worker_serve.h"

#include <signal.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <string_view>

#include "agent/worker_protocol.h"
#include "base/files.h"

namespace calvadi::agent {

namespace {

// The proxy answers its side of the handshake at once; this only bounds a proxy that stalls.
constexpr auto HANDSHAKE_TIME = std::chrono::seconds(60);
// A reply the proxy does not take within this time means it is gone or stuck.
constexpr auto REPLY_SEND_TIME = std::chrono::seconds(60);

// The worker has no logging set up of its own; its standard error is the server's.
void report(std::string_view message) {
    std::fprintf(stderr, "model worker: %.*s\n", static_cast<int>(message.size()), message.data());
}

template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "-" means "let the worker choose"; anything else must be a whole number.
bool parse_optional_count(std::string_view text, std::optional<int>& out) {
    if (text == "-") return true;
    out = parse_number<int>(text);
    return out.has_value();
}

// A "gen" map into a request; std::nullopt when a field has the wrong type.
std::optional<GenerationRequest> generation_request(const nlohmann::json& message) {
    GenerationRequest request;
    const auto prompt = message.find("prompt");
    if (prompt == message.end() || !prompt->is_string()) return std::nullopt;
    request.prompt = prompt->get<std::string>();
    if (const auto stop = message.find("stop"); stop != message.end()) {
        if (!stop->is_array()) return std::nullopt;
        for (const auto& entry : *stop) {
            if (!entry.is_string()) return std::nullopt;
            request.stop.push_back(entry.get<std::string>());
        }
    }
    if (const auto max_tokens = message.find("max_tokens"); max_tokens != message.end()) {
        if (!max_tokens->is_number_integer()) return std::nullopt;
        request.max_tokens = max_tokens->get<int>();
    }
    if (const auto temperature = message.find("temperature"); temperature != message.end()) {
        if (!temperature->is_number()) return std::nullopt;
        request.temperature = temperature->get<double>();
    }
    return request;
}

nlohmann::json error_reply(const std::string& error) {
    return {{"type", "error"}, {"error", error}};
}

nlohmann::json answer(const nlohmann::json& message, WorkerEngine& engine) {
    if (text_field(message, "type") != "gen") return error_reply("unknown request type");
    const auto request = generation_request(message);
    if (!request) return error_reply("malformed generation request");
    try {
        return {{"type", "ok"}, {"text", engine.generate(*request)}};
    } catch (const std::exception& error) {
        return error_reply(error.what());
    }
}

std::optional<std::string> load_model(const WorkerArgs& args, WorkerEngine& engine) {
    try {
        return engine.load(args);
    } catch (const std::exception& error) {
        return error.what();
    }
}

// Requests one at a time until the proxy closes the connection. Returns the exit code.
int serve_requests(int connection, WorkerEngine& engine) {
    while (true) {
        std::string frame;
        try {
            frame = read_frame(connection, NO_DEADLINE);
        } catch (const ProtocolError& error) {
            if (error.failure() == ProtocolFailure::closed) return 0;  // the proxy is done with us
            report(error.what());
            return 1;
        }
        nlohmann::json reply;
        try {
            reply = answer(decode_message(frame), engine);
        } catch (const ProtocolError& error) {
            reply = error_reply(error.what());  // the framing is intact: keep serving
        }
        try {
            send_message(connection, reply, Clock::now() + REPLY_SEND_TIME);
        } catch (const ProtocolError& error) {
            report(error.what());
            return 1;
        }
    }
}

}  // namespace

std::optional<WorkerArgs> parse_worker_args(int argc, char** argv) {
    if (argc != 7) return std::nullopt;
    WorkerArgs args;
    args.host = argv[1];
    const auto port = parse_number<std::uint16_t>(argv[2]);
    const auto context = parse_number<int>(argv[4]);
    if (!port || *port == 0 || !context || *context <= 0) return std::nullopt;
    args.port = *port;
    args.model = argv[3];
    args.context = *context;
    if (!parse_optional_count(argv[5], args.gpu_layers) ||
        !parse_optional_count(argv[6], args.threads)) {
        return std::nullopt;
    }
    if (args.threads && *args.threads <= 0) return std::nullopt;
    return args;
}

int serve_worker(const WorkerArgs& args, WorkerEngine& engine) {
    // Die with the server, whatever way it ends. The server starts workers from a thread that
    // lives as long as its backend, so the signal is not sent early when a request thread ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    auto key = read_key_line(STDIN_FILENO);
    if (!key) {
        report("no key on standard input");
        return 2;
    }
    try {
        const UniqueFd connection(connect_to(args.host, args.port));
        authenticate_proxy(connection.get(), *key, Clock::now() + HANDSHAKE_TIME);
        sodium_memzero(key->data(), key->size());
        const std::optional<std::string> load_error = load_model(args, engine);
        const nlohmann::json first =
            load_error ? error_reply(*load_error) : nlohmann::json{{"type", "ready"}};
        send_message(connection.get(), first, Clock::now() + REPLY_SEND_TIME);
        if (load_error) return 1;
        return serve_requests(connection.get(), engine);
    } catch (const ProtocolError& error) {
        report(error.what());
        return 1;
    }
}

}  // namespace calvadi::agent
