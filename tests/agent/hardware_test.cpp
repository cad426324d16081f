/*
 * Tests the host readiness verdict, its JSON report, the default thread and GPU-layer counts, and
 * the host measurements. The readiness checks cover RAM, cores, free disk and GPU memory. The
 * thread and layer defaults come from the host and environment overrides. The measurements are
 * free disk space, GPU memory from an nvidia-smi-style program, and a GPU offload probe of the
 * worker. Each external program is a shell script written into a TempDir, so success, bad output,
 * failure exit, crash and hang can all be staged.
 */
#include "agent/hardware.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "config/environment.h"
#include "support/test_support.h"

namespace calvadi::agent {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// needs_bytes is expected to be 5,369,000,000 for every host. The cases show free disk of exactly
// NEED is enough, while NEED - 1 gives disk_ok false.
constexpr std::uint64_t NEED = MODEL_BYTES + DISK_HEADROOM_BYTES;

TEST(Readiness, IsJudgedFromTheMeasuredFigures) {
    struct Case {
        HostMeasurements host;
        bool can_run;
        bool disk_ok;
        bool gpu_full_offload;
        std::vector<std::string> reasons;
    };
    // Low disk lowers only disk_ok and leaves can_run true. 8 GB RAM and 4 cores pass, while 7.6
    // GB and 3 cores each add a reason. A RAM figure of 0 raises no reason. Full offload is
    // expected with 6.0 or 24.0 GB of GPU memory, and not with none or 5.9.
    const Case cases[] = {
        {{.ram_gb = 6.0, .cores = 8, .vram_gb = std::nullopt, .free_disk_bytes = NEED},
         false,
         true,
         false,
         {"6 GB RAM — the assistant needs about 8 GB (16 GB comfortable)"}},
        {{.ram_gb = 0.0, .cores = 4, .vram_gb = std::nullopt, .free_disk_bytes = NEED - 1},
         true,
         false,
         false,
         {}},
        {{.ram_gb = 7.6, .cores = 2, .vram_gb = 5.9, .free_disk_bytes = 0},
         false,
         false,
         false,
         {"7.6 GB RAM — the assistant needs about 8 GB (16 GB comfortable)",
          "2 CPU core(s) — 4 is the practical minimum"}},
        {{.ram_gb = 8.0, .cores = 4, .vram_gb = 6.0, .free_disk_bytes = 100'000'000'000},
         true,
         true,
         true,
         {}},
        {{.ram_gb = 31.3, .cores = 3, .vram_gb = 24.0, .free_disk_bytes = NEED},
         false,
         true,
         true,
         {"3 CPU core(s) — 4 is the practical minimum"}},
    };
    for (const Case& c : cases) {
        const Readiness verdict = assess_readiness(c.host);
        SCOPED_TRACE(std::to_string(c.host.ram_gb) + " GB, " + std::to_string(c.host.cores) +
                     " cores");
        EXPECT_EQ(verdict.can_run, c.can_run);
        EXPECT_EQ(verdict.disk_ok, c.disk_ok);
        EXPECT_EQ(verdict.gpu_full_offload, c.gpu_full_offload);
        EXPECT_EQ(verdict.reasons, c.reasons);
        EXPECT_EQ(verdict.needs_bytes, 5'369'000'000u);
    }
}

// Both the key order of the report and an unknown GPU memory written as null are checked.
TEST(Readiness, ReportsEveryFieldWithUnknownGpuMemoryAsNull) {
    const json::Json report =
        assess_readiness(
            {.ram_gb = 15.5, .cores = 8, .vram_gb = std::nullopt, .free_disk_bytes = 7})
            .to_json();
    std::vector<std::string> keys;
    for (const auto& [key, value] : report.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"ram_gb", "cores", "vram_gb", "free_disk_bytes",
                                              "needs_bytes", "disk_ok", "can_run",
                                              "gpu_full_offload", "reasons", "note"}));
    EXPECT_TRUE(report["vram_gb"].is_null());
    EXPECT_EQ(report["ram_gb"], 15.5);
    EXPECT_EQ(report["free_disk_bytes"], 7);
    EXPECT_EQ(report["note"],
              "Search, treatment lookup, maps and directories are already complete and need none "
              "of this — the assistant is the only heavy part.");
}

TEST(HostDefaults, ThreadsAndGpuLayersFollowTheHostAndTheOverrides) {
    struct Case {
        std::map<std::string, std::string> env;
        bool gpu_offload;
        unsigned cpus;
        int layers;
        std::optional<int> threads;
        std::string summary;
    };
    // With no overrides on CPU, the expected threads are 12 → 6, 4 → 4, 64 → 16, 5 → 2, 1 → 1 and
    // 0 → 4. With GPU offload, layers default to -1 and threads to none ("auto"). A non-numeric
    // override is ignored, "all" gives -1 layers, and a numeric thread override applies even with
    // offload.
    const Case cases[] = {
        {{}, false, 12, 0, 6, "llm runtime: CPU · n_gpu_layers=0 · n_threads=6"},
        {{}, false, 4, 0, 4, "llm runtime: CPU · n_gpu_layers=0 · n_threads=4"},
        {{}, false, 64, 0, 16, "llm runtime: CPU · n_gpu_layers=0 · n_threads=16"},
        {{}, false, 5, 0, 2, "llm runtime: CPU · n_gpu_layers=0 · n_threads=2"},
        {{}, false, 1, 0, 1, "llm runtime: CPU · n_gpu_layers=0 · n_threads=1"},
        {{}, false, 0, 0, 4, "llm runtime: CPU · n_gpu_layers=0 · n_threads=4"},
        {{},
         true,
         12,
         -1,
         std::nullopt,
         "llm runtime: GPU offload · n_gpu_layers=-1 · n_threads=auto"},
        {{{"CALVADI_N_THREADS", "abc"}},
         false,
         12,
         0,
         6,
         "llm runtime: CPU · n_gpu_layers=0 · n_threads=6"},
        {{{"CALVADI_N_THREADS", "3"}, {"CALVADI_N_GPU_LAYERS", "20"}},
         true,
         12,
         20,
         3,
         "llm runtime: GPU offload · n_gpu_layers=20 · n_threads=3"},
        {{{"CALVADI_N_GPU_LAYERS", "all"}},
         true,
         8,
         -1,
         std::nullopt,
         "llm runtime: GPU offload · n_gpu_layers=-1 · n_threads=auto"},
    };
    for (const Case& c : cases) {
        const config::Environment env(c.env);
        ::testing::internal::CaptureStderr();  // the ignored values warn; the config tests check
                                               // that
        const auto layer_override = env.lenient_whole("CALVADI_N_GPU_LAYERS");
        const auto thread_override = env.lenient_whole("CALVADI_N_THREADS");
        ::testing::internal::GetCapturedStderr();
        const int layers = default_n_gpu_layers(layer_override, c.gpu_offload);
        const auto threads = default_n_threads(thread_override, c.gpu_offload, c.cpus);
        SCOPED_TRACE(c.summary);
        EXPECT_EQ(layers, c.layers);
        EXPECT_EQ(threads, c.threads);
        EXPECT_EQ(summary(c.gpu_offload, layers, threads), c.summary);
    }
}

// statvfs gives the blocks available to an unprivileged user times the fragment size. This is the
// figure free_disk_bytes should match after walking up to an existing folder.
TEST(HostMeasures, FreeDiskIsThatOfTheNearestExistingFolder) {
    TempDir dir;
    struct statvfs volume {};
    ASSERT_EQ(::statvfs(dir.path().c_str(), &volume), 0);
    const auto expected = static_cast<double>(volume.f_bavail) * volume.f_frsize;
    // Other programs write to the same disk meanwhile: equal within a margin.
    constexpr double MARGIN = 256.0 * 1024 * 1024;
    EXPECT_NEAR(static_cast<double>(free_disk_bytes(dir.path() / "not" / "made" / "yet")), expected,
                MARGIN);
    // A path below a regular file must also resolve to the file's folder rather than fail.
    EXPECT_NEAR(static_cast<double>(free_disk_bytes(dir.write("file", "x") / "below-a-file")),
                expected, MARGIN);
    // A relative path that does not exist must still resolve to some existing folder and give a
    // positive figure.
    EXPECT_GT(free_disk_bytes("relative/folder/that/does/not/exist"), 0u);
}

TEST(HostMeasures, GpuMemoryComesFromTheFirstLineOfNvidiaSmi) {
    TempDir dir;
    // The script exits with 9 unless it receives exactly these two arguments, so a wrong command
    // line reads as a failure.
    const std::string check_arguments =
        "[ \"$1\" = --query-gpu=memory.total ] && [ \"$2\" = --format=csv,noheader,nounits ] || "
        "exit 9\n";
    struct Case {
        const char* what;
        std::string body;
        std::optional<double> expected;
    };
    // Figures are MiB, turned into GB to one decimal. 8192 gives 8.0, 12288.7 / 1024 ≈ 12.0007
    // gives 12.0, and 6143 / 1024 ≈ 5.999 gives 6.0. A non-zero exit gives no value even when a
    // number was printed.
    const Case cases[] = {
        {"two GPUs", check_arguments + "echo 8192; echo 24576\n", 8.0},
        {"rounded to one decimal", check_arguments + "echo ' 12288.7 '\n", 12.0},
        {"odd size", check_arguments + "echo 6143\n", 6.0},
        {"not a number", check_arguments + "echo '[N/A]'\n", std::nullopt},
        {"fails", "echo 8192; exit 1\n", std::nullopt},
        {"hangs", "sleep 30\n", std::nullopt},
    };
    int index = 0;
    for (const Case& c : cases) {
        const auto program =
            testing::write_script(dir.path() / ("smi" + std::to_string(index++)), c.body);
        // The 3 second limit is long enough for a quick script but cuts short the sleep 30 case,
        // which must then read as unknown.
        EXPECT_EQ(query_vram_gb(3s, program.string()), c.expected) << c.what;
    }
    EXPECT_EQ(query_vram_gb(500ms, (dir.path() / "missing").string()), std::nullopt);
}

TEST(HostMeasures, GpuOffloadIsAskedOfTheWorkerAndAnyDoubtIsUnknown) {
    TempDir dir;
    struct Case {
        const char* what;
        std::string body;
        std::optional<bool> expected;
        const char* summary_start;  // of the banner summary made from the probe
    };
    const std::string only_probe = "[ \"$1\" = --probe ] || exit 2\n";
    // Only a JSON object whose gpu_offload is a boolean counts. A string value, plain text, a
    // worker killed after printing, a hang and a missing program all count as unknown.
    const Case cases[] = {
        {"offload",
         only_probe + R"(echo '{"gpu_offload": true, "system_info": "CUDA = 1"}')"
                      "\n",
         true, "llm runtime: GPU offload \u00b7 n_gpu_layers=-1"},
        {"cpu only",
         only_probe + R"(echo '{"gpu_offload": false, "system_info": "AVX2 = 1"}')"
                      "\n",
         false, "llm runtime: CPU \u00b7 n_gpu_layers=0"},
        {"not a boolean",
         only_probe + R"(echo '{"gpu_offload": "yes"}')"
                      "\n",
         std::nullopt, "llm runtime: unknown"},
        {"garbage", only_probe + "echo 'ggml_init: hello'\n", std::nullopt, "llm runtime: unknown"},
        {"crashes",
         only_probe + R"(echo '{"gpu_offload": true}'; kill -9 $$)"
                      "\n",
         std::nullopt, "llm runtime: unknown"},
        {"hangs", "sleep 30\n", std::nullopt, "llm runtime: unknown"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto worker =
            testing::write_script(dir.path() / ("worker" + std::to_string(index++)), c.body);
        EXPECT_EQ(probe_gpu_offload(worker, 3s), c.expected);
        // probe_runtime reads unknown as no offload. It reports it as "llm runtime: unknown"
        // instead of a CPU summary.
        const RuntimeProbe probe = probe_runtime(config::LlmSettings{}, worker);
        EXPECT_EQ(probe.gpu_offload, c.expected.value_or(false));
        EXPECT_TRUE(probe.summary.starts_with(c.summary_start)) << probe.summary;
    }
    EXPECT_EQ(probe_gpu_offload(dir.path() / "missing", 500ms), std::nullopt);
    EXPECT_EQ(probe_runtime(config::LlmSettings{}, dir.path() / "missing").summary,
              "llm runtime: unknown");
}

}  // namespace
}  // namespace calvadi::agent
