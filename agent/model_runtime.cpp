/*
 * Finds the model worker executable: a path set in CALVADI_MODEL_WORKER wins, otherwise it must
 * sit beside the running binary, resolved through /proc/self/exe.
 */
#include "agent/model_runtime.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace calvadi::agent {

namespace fs = std::filesystem;

namespace {

bool is_executable_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<fs::path> model_worker_executable() {
    // A set variable replaces the fallback entirely: if it names something not executable, nothing
    // is found.
    if (const char* named = std::getenv("CALVADI_MODEL_WORKER"); named != nullptr && *named) {
        fs::path path(named);
        return is_executable_file(path) ? std::optional(path) : std::nullopt;
    }
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    fs::path beside = self.parent_path() / MODEL_WORKER_NAME;
    return is_executable_file(beside) ? std::optional(beside) : std::nullopt;
}

}  // namespace calvadi::agent
