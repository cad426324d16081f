/*
 * Turns figures about a host into a readiness verdict and llama.cpp settings, and measures this
 * host to supply those figures. assess_readiness, cpu_thread_estimate, the default_* functions and
 * summary depend only on their arguments. ram_gb, logical_cpus, free_disk_bytes and vram_gb ask
 * the operating system or nvidia-smi, and agent_readiness packs their answers into
 * HostMeasurements for assess_readiness. probe_runtime asks the model worker whether it offloads
 * to a GPU and, when it answers, passes the configured overrides through the same defaults to
 * build the banner line. The only state kept between calls is vram_gb's once-per-process result.
 */
#include "agent/hardware.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <thread>

#include "agent/model_runtime.h"
#include "base/run_program.h"
#include "base/text.h"

namespace calvadi::agent {
namespace fs = std::filesystem;

namespace {

constexpr const char* NOTE =
    "Search, treatment lookup, maps and directories are already complete and need none of this "
    "— the assistant is the only heavy part.";

// 7.6 -> "7.6", 4.0 -> "4": figures read as people write them.
std::string without_trailing_zeros(double value) {
    // "%.1f" rounds before the ".0" check, so 7.66 prints "7.7" and 3.96 prints "4.0", which then
    // becomes "4".
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    std::string out = text;
    if (out.ends_with(".0")) out.resize(out.size() - 2);
    return out;
}

// Overrides arrive as 64-bit values, and out-of-range ones saturate instead of wrapping:
// 5000000000 becomes 2147483647 and -5000000000 becomes INT_MIN.
int clamped_int(std::int64_t value) {
    return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(),
                                                     std::numeric_limits<int>::max()));
}

}  // namespace

json::Json Readiness::to_json() const {
    json::Json out = {
        {"ram_gb", ram_gb},           {"cores", cores},
        {"vram_gb", nullptr},         {"free_disk_bytes", free_disk_bytes},
        {"needs_bytes", needs_bytes}, {"disk_ok", disk_ok},
        {"can_run", can_run},         {"gpu_full_offload", gpu_full_offload},
        {"reasons", reasons},         {"note", note},
    };
    // The key is always present, written as null first and replaced only when a GPU memory figure
    // was measured.
    if (vram_gb) out["vram_gb"] = *vram_gb;
    return out;
}

Readiness assess_readiness(const HostMeasurements& host) {
    Readiness verdict;
    verdict.ram_gb = host.ram_gb;
    verdict.cores = host.cores;
    verdict.vram_gb = host.vram_gb;
    verdict.free_disk_bytes = host.free_disk_bytes;
    // A RAM figure of 0 means unknown, so an unmeasured host neither gets a memory reason nor
    // fails can_run on memory.
    const bool ram_known = host.ram_gb != 0;
    if (ram_known && host.ram_gb < AGENT_RAM_MIN_GB) {
        verdict.reasons.push_back(
            without_trailing_zeros(host.ram_gb) + " GB RAM — the assistant needs about " +
            without_trailing_zeros(AGENT_RAM_MIN_GB) + " GB (" +
            without_trailing_zeros(AGENT_RAM_RECOMMENDED_GB) + " GB comfortable)");
    }
    if (host.cores < AGENT_CORES_MIN) {
        verdict.reasons.push_back(std::to_string(host.cores) + " CPU core(s) — " +
                                  std::to_string(AGENT_CORES_MIN) + " is the practical minimum");
    }
    // Disk space is reported but does not count toward can_run; needs_bytes defaults to
    // 4,369,000,000 + 1,000,000,000 = 5,369,000,000.
    verdict.disk_ok = host.free_disk_bytes >= verdict.needs_bytes;
    verdict.can_run =
        (!ram_known || host.ram_gb >= AGENT_RAM_MIN_GB) && host.cores >= AGENT_CORES_MIN;
    // Full offload needs a measured figure; with no GPU memory reading this stays false.
    verdict.gpu_full_offload = host.vram_gb && *host.vram_gb >= AGENT_VRAM_FULL_OFFLOAD_GB;
    verdict.note = NOTE;
    return verdict;
}

int cpu_thread_estimate(unsigned logical_cpus) {
    // Traced: 0 CPUs is taken as 4, giving 4; 8 gives 4; 48 gives 24, clamped to 16; 3 stays 3.
    const unsigned n = logical_cpus == 0 ? 4 : logical_cpus;
    const unsigned estimate = n > 4 ? n / 2 : n;
    return static_cast<int>(std::clamp(estimate, 1u, 16u));
}

int default_n_gpu_layers(std::optional<std::int64_t> override_layers, bool gpu_offload) {
    if (override_layers) return clamped_int(*override_layers);
    // -1 asks for every layer on the GPU, and 0 keeps them all on the CPU.
    return gpu_offload ? -1 : 0;
}

std::optional<int> default_n_threads(std::optional<std::int64_t> override_threads, bool gpu_offload,
                                     unsigned logical_cpus) {
    if (override_threads) return clamped_int(*override_threads);
    // With GPU offload and no override, the thread count is left empty so the summary prints
    // "auto".
    if (gpu_offload) return std::nullopt;
    return cpu_thread_estimate(logical_cpus);
}

std::string summary(bool gpu_offload, int n_gpu_layers, std::optional<int> n_threads) {
    return std::string("llm runtime: ") + (gpu_offload ? "GPU offload" : "CPU") +
           " · n_gpu_layers=" + std::to_string(n_gpu_layers) +
           " · n_threads=" + (n_threads ? std::to_string(*n_threads) : "auto");
}

double ram_gb() {
    // Either sysconf value can be -1 when the system cannot answer; that case returns 0.0, which
    // assess_readiness reads as unknown.
    const long page = ::sysconf(_SC_PAGESIZE);
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    if (page <= 0 || pages <= 0) return 0.0;
    const double bytes = static_cast<double>(page) * static_cast<double>(pages);
    // Divides by bytes per GiB: 4096-byte pages × 4194304 pages = 17179869184 bytes, which gives
    // 16.0.
    return round_decimal(bytes / 1073741824.0, 1);
}

unsigned logical_cpus() { return std::thread::hardware_concurrency(); }

std::uint64_t free_disk_bytes(const fs::path& target) {
    std::error_code error;
    // An absolute path is needed so the walk up through parent_path ends at a root and does not
    // run out on a relative path.
    fs::path path = fs::absolute(target, error);
    if (error) return 0;
    while (true) {
        // When exists reports an error it returns false, so a path that cannot be checked is
        // skipped like a missing one and the walk goes on to its parent.
        if (fs::exists(path, error)) {
            struct statvfs volume {};
            if (::statvfs(path.c_str(), &volume) != 0) return 0;
            // f_bavail counts the blocks open to unprivileged users, and f_frsize is their size in
            // bytes.
            return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
        }
        // A root's parent is itself, so without this stop a missing root would loop forever.
        if (!path.has_relative_path()) return 0;  // the root itself is missing
        path = path.parent_path();
    }
}

std::optional<double> query_vram_gb(std::chrono::milliseconds timeout, const std::string& program) {
    const auto output = run_program(
        {program, "--query-gpu=memory.total", "--format=csv,noheader,nounits"}, timeout);
    if (!output) return std::nullopt;
    // Only the first line is read, which holds the first GPU; with no newline, find gives npos and
    // the whole output is used.
    const std::string_view first_line = std::string_view(*output).substr(0, output->find('\n'));
    const auto mebibytes = parse_decimal_number(trim(first_line));
    if (!mebibytes || *mebibytes <= 0) return std::nullopt;
    // nvidia-smi reports MiB: 8192 becomes 8.0 GiB. A zero, negative or unreadable figure gives
    // nothing.
    return round_decimal(*mebibytes / 1024.0, 1);
}

std::optional<double> vram_gb() {
    // A function-local static is initialised once even across threads, so nvidia-smi runs at most
    // once, and its 15-second time-out is paid only on the first call.
    static const std::optional<double> cached = [] {
        auto measured = query_vram_gb(NVIDIA_SMI_TIMEOUT);
#if defined(__APPLE__) && defined(__aarch64__)
        // Apple silicon shares memory with its GPU; about three quarters is usable by it.
        if (!measured) measured = round_decimal(0.75 * ram_gb(), 1);
#endif
        return measured;
    }();
    return cached;
}

Readiness agent_readiness(const std::optional<fs::path>& target) {
    std::error_code error;
    // If the working folder cannot be learned, error is set and the free disk space is reported as
    // 0.
    const fs::path folder = target ? *target : fs::current_path(error);
    const unsigned cpus = logical_cpus();
    // An unknown CPU count is reported as 1 core, which fails the four-core minimum and adds a
    // reason.
    return assess_readiness({
        .ram_gb = ram_gb(),
        .cores = cpus == 0 ? 1 : cpus,
        .vram_gb = vram_gb(),
        .free_disk_bytes = error ? 0 : free_disk_bytes(folder),
    });
}

std::optional<bool> probe_gpu_offload(const fs::path& worker, std::chrono::milliseconds timeout) {
    const auto output = run_program({worker.string(), "--probe"}, timeout);
    if (!output) return std::nullopt;
    const std::string first_line = output->substr(0, output->find('\n'));
    // Parsing with exceptions switched off gives a discarded value on bad text, which fails the
    // object check below.
    const json::Json answer = json::Json::parse(first_line, nullptr, false);
    if (!answer.is_object()) return std::nullopt;
    const auto flag = answer.find("gpu_offload");
    if (flag == answer.end() || !flag->is_boolean()) return std::nullopt;
    return flag->get<bool>();
}

RuntimeProbe probe_runtime(const config::LlmSettings& llm, std::optional<fs::path> worker) {
    // When no worker path is given and no installed worker is found, the probe is skipped.
    if (!worker) worker = model_worker_executable();
    const std::optional<bool> offload =
        worker ? probe_gpu_offload(*worker, WORKER_PROBE_TIMEOUT) : std::nullopt;
    // A default RuntimeProbe keeps gpu_offload false and the "unknown" summary.
    if (!offload) return {};
    return {*offload, summary(*offload, default_n_gpu_layers(llm.n_gpu_layers, *offload),
                              default_n_threads(llm.n_threads, *offload, logical_cpus()))};
}

}  // namespace calvadi::agent
