// Whether this machine can run the local assistant, and how llama.cpp should be set up on it,
// judged without loading the model.
//
// The judgements are pure functions of measured figures, so they can be checked for any host;
// thin wrappers measure this one (memory, cores, GPU memory, free disk) and ask the model worker
// whether its llama.cpp build can offload to a GPU, so llama.cpp never enters the server.
//
//   Readiness verdict = agent_readiness(config.paths.user_data);
//   if (!verdict.can_run) show(verdict.reasons);
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "config/config.h"

namespace calvadi::agent {

inline constexpr double AGENT_RAM_MIN_GB = 8;
inline constexpr double AGENT_RAM_RECOMMENDED_GB = 16;
inline constexpr unsigned AGENT_CORES_MIN = 4;
inline constexpr double AGENT_VRAM_FULL_OFFLOAD_GB = 6;
inline constexpr std::uint64_t MODEL_BYTES = 4'369'000'000;
// Room left on the disk beside the model file, so that the download never fills it.
inline constexpr std::uint64_t DISK_HEADROOM_BYTES = 1'000'000'000;

inline constexpr auto NVIDIA_SMI_TIMEOUT = std::chrono::seconds(15);
inline constexpr auto WORKER_PROBE_TIMEOUT = std::chrono::seconds(5);

// The figures a verdict is made from.
struct HostMeasurements {
    double ram_gb = 0;  // 0: the system did not say
    unsigned cores = 1;
    std::optional<double> vram_gb;
    std::uint64_t free_disk_bytes = 0;
};

struct Readiness {
    double ram_gb = 0;
    unsigned cores = 1;
    std::optional<double> vram_gb;
    std::uint64_t free_disk_bytes = 0;
    std::uint64_t needs_bytes = MODEL_BYTES + DISK_HEADROOM_BYTES;
    bool disk_ok = false;
    bool can_run = false;
    bool gpu_full_offload = false;
    std::vector<std::string> reasons;
    std::string note;

    json::Json to_json() const;
};

// The verdict for a host with these figures. A verdict of "cannot run" does not block an
// install: it is shown first and the user may still go ahead.
Readiness assess_readiness(const HostMeasurements& host);

// llama.cpp's CPU thread count for a host with this many logical CPUs (0: unknown): half of
// them above 4, since the other half are mostly hyper-threads that slow generation; 1..16.
int cpu_thread_estimate(unsigned logical_cpus);
// The override, else -1 (every layer on the GPU) with GPU offload, else 0.
int default_n_gpu_layers(std::optional<std::int64_t> override_layers, bool gpu_offload);
// The override, else nothing (llama.cpp chooses) with GPU offload, else the CPU estimate.
std::optional<int> default_n_threads(std::optional<std::int64_t> override_threads, bool gpu_offload,
                                     unsigned logical_cpus);
// "llm runtime: CPU · n_gpu_layers=0 · n_threads=4", for the launcher's banner.
std::string summary(bool gpu_offload, int n_gpu_layers, std::optional<int> n_threads);

// --- this host ---

// Total physical memory in GiB to one decimal; 0.0 when it cannot be learned.
double ram_gb();
// Logical CPUs; 0 when the system does not say.
unsigned logical_cpus();
// Free bytes on the volume of the nearest existing ancestor of `target` (itself first), so a
// download folder not made yet is not taken for a full disk; 0 when none can be asked.
std::uint64_t free_disk_bytes(const std::filesystem::path& target);
// The first GPU's memory in GiB as `nvidia-smi` reports it; nothing when there is no such
// program, it fails or it takes longer than `timeout`.
std::optional<double> query_vram_gb(std::chrono::milliseconds timeout,
                                    const std::string& program = "nvidia-smi");
// query_vram_gb with the usual time-out, asked once per process (a "nothing" is kept too).
std::optional<double> vram_gb();
// The verdict for this host; the free disk space is that of `target`, else the working folder.
Readiness agent_readiness(const std::optional<std::filesystem::path>& target = std::nullopt);

// Runs `worker --probe`, which prints {"gpu_offload": bool, "system_info": text} on one line:
// its "gpu_offload", or nothing when the worker is missing, fails, hangs or answers otherwise.
std::optional<bool> probe_gpu_offload(const std::filesystem::path& worker,
                                      std::chrono::milliseconds timeout);

// What the start-up probe learned about the model runtime: whether it offloads to a GPU and
// the one-line summary for the launcher's banner.
struct RuntimeProbe {
    bool gpu_offload = false;
    std::string summary = "llm runtime: unknown";  // kept when the probe failed
};
// Probes `worker` (the installed model worker when not given) once, within
// WORKER_PROBE_TIMEOUT, and summarises it with the configured overrides (CALVADI_N_GPU_LAYERS,
// CALVADI_N_THREADS).
RuntimeProbe probe_runtime(const config::LlmSettings& llm,
                           std::optional<std::filesystem::path> worker = std::nullopt);

}  // namespace calvadi::agent
