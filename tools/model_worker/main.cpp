// calvadi-model-worker: runs the Hermes model with llama.cpp for the server, which starts it,
// hands it a key on standard input and talks to it over an authenticated loopback connection.
// A native abort inside llama.cpp ends this process only; the server notices and starts another.
//
//   calvadi-model-worker HOST PORT MODEL CONTEXT GPU_LAYERS|- THREADS|-
//   calvadi-model-worker --probe
//
// --probe prints one JSON line, {"gpu_offload": ..., "system_info": ...}, so the server learns
// what this llama.cpp build can do without loading llama.cpp into its own process.
#include <llama.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>

#include "agent/hardware.h"
#include "agent/worker_serve.h"
#include "config/environment.h"
#include "tools/model_worker/llama_engine.h"

namespace {

namespace agent = calvadi::agent;

// The server leaves GPU layers and threads to the worker ("-"): this host's defaults, with the
// CALVADI_N_GPU_LAYERS and CALVADI_N_THREADS overrides from the environment it handed down.
void apply_host_defaults(agent::WorkerArgs& args) {
    const auto env = calvadi::config::Environment::from_process();
    const bool gpu_offload = llama_supports_gpu_offload();
    if (!args.gpu_layers) {
        args.gpu_layers =
            agent::default_n_gpu_layers(env.lenient_whole("CALVADI_N_GPU_LAYERS"), gpu_offload);
    }
    if (!args.threads) {
        args.threads = agent::default_n_threads(env.lenient_whole("CALVADI_N_THREADS"), gpu_offload,
                                                agent::logical_cpus());
        // An override of zero or less would leave llama.cpp without a thread: let it choose.
        if (args.threads && *args.threads < 1) args.threads.reset();
    }
}

void quiet(ggml_log_level /*level*/, const char* /*text*/, void* /*user_data*/) {}

int probe() {
    llama_log_set(quiet, nullptr);  // standard output carries the answer alone
    const nlohmann::json answer = {{"gpu_offload", llama_supports_gpu_offload()},
                                   {"system_info", llama_print_system_info()}};
    std::puts(answer.dump().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--probe") return probe();
    auto args = agent::parse_worker_args(argc, argv);
    if (!args) {
        std::fputs(
            "usage: calvadi-model-worker HOST PORT MODEL CONTEXT GPU_LAYERS|- THREADS|-\n"
            "       calvadi-model-worker --probe\n",
            stderr);
        return 2;
    }
    apply_host_defaults(*args);
    agent::LlamaEngine engine;
    return agent::serve_worker(*args, engine);
}
