// The model worker's side of the worker protocol, shared by the real llama.cpp worker and the
// scripted test worker: parse the start arguments, take the key from standard input, connect to
// the server, authenticate, load, then answer "gen" requests one at a time until the connection
// closes.
//
//   int main(int argc, char** argv) {
//       auto args = calvadi::agent::parse_worker_args(argc, argv);
//       if (!args) return 2;
//       LlamaEngine engine;
//       return calvadi::agent::serve_worker(*args, engine);
//   }
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace calvadi::agent {

// Start arguments, in order: host, port, model file, context length, GPU layers ("-" = host
// default), threads ("-" = host default).
struct WorkerArgs {
    std::string host;
    std::uint16_t port = 0;
    std::filesystem::path model;
    int context = 8192;
    std::optional<int> gpu_layers;
    std::optional<int> threads;
};

// Nothing when the arguments are missing or malformed (the caller prints usage and exits 2).
std::optional<WorkerArgs> parse_worker_args(int argc, char** argv);

struct GenerationRequest {
    std::string prompt;
    std::vector<std::string> stop;
    int max_tokens = 512;
    double temperature = 0.2;
};

// What a worker runs: the llama.cpp engine in production, a script in tests.
class WorkerEngine {
  public:
    virtual ~WorkerEngine() = default;
    // Loads the model; the error text on failure, which becomes the load reply.
    virtual std::optional<std::string> load(const WorkerArgs& args) = 0;
    // One completion without the stop string; throws std::exception whose what() becomes the
    // error reply (the worker keeps serving).
    virtual std::string generate(const GenerationRequest& request) = 0;
};

// Reads the key (64 hex characters on one line) from standard input, connects, authenticates,
// loads and serves until end of stream. Returns the process exit code.
int serve_worker(const WorkerArgs& args, WorkerEngine& engine);

}  // namespace calvadi::agent
