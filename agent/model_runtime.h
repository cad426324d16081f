// Where the model runtime lives. The server never loads llama.cpp: the runtime counts as present
// when the model worker executable is there, found beside the running program, or named by
// CALVADI_MODEL_WORKER (source runs and tests).
//
//   if (auto worker = model_worker_executable()) spawn(*worker, ...);
#pragma once

#include <filesystem>
#include <optional>

namespace calvadi::agent {

inline constexpr const char* MODEL_WORKER_NAME = "calvadi-model-worker";

// The worker executable when it exists and is executable; nothing otherwise.
std::optional<std::filesystem::path> model_worker_executable();

}  // namespace calvadi::agent
