// The runtime banner of the real program, from a stand-in model worker's probe.
#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "support/test_support.h"

namespace calvadi::launcher {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;

constexpr std::string_view BANNER = "=  Calvadi model runtime -> ";

// The banner line and the line after it.
std::pair<std::string, std::string> banner_lines(const std::string& output) {
    const std::vector<std::string_view> lines = split(output, "\n");
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].starts_with(BANNER)) return {std::string(lines[i]), std::string(lines[i + 1])};
    }
    return {};
}

TEST(RuntimeBanner, SaysGpuOrCpuFromTheWorkersProbe) {
    const std::string unknown = "=  Calvadi model runtime -> CPU ONLY   (llm runtime: unknown)";
    struct Case {
        const char* name;
        std::string worker;  // the stand-in's script
        std::string banner;
        bool cpu_note;
    };
    const Case cases[] = {
        {"gpu",
         "[ \"$1\" = --probe ] && echo '{\"gpu_offload\": true, \"system_info\": \"CUDA = 1\"}'\n",
         "=  Calvadi model runtime -> GPU offload   (llm runtime: GPU offload \u00b7 "
         "n_gpu_layers=-1 \u00b7 n_threads=3)",
         false},
        {"cpu",
         "[ \"$1\" = --probe ] && echo '{\"gpu_offload\": false, \"system_info\": \"AVX2 = 1\"}'\n",
         "=  Calvadi model runtime -> CPU ONLY   (llm runtime: CPU \u00b7 n_gpu_layers=0 \u00b7 "
         "n_threads=3)",
         true},
        {"fails", "exit 1\n", unknown, true},
        {"garbage", "echo 'llama.cpp build 1234'\n", unknown, true},
        {"hangs", "exec sleep 30\n", unknown, true},  // given up after the probe's 5 s
    };
    for (const Case& c : cases) {
        TempDir dir;
        const auto worker = testing::write_script(dir.path() / "worker", c.worker);
        ChildProcess child({testing::calvadi_binary().string(), "--server-only", "--port", "0"},
                           {{"CALVADI_DATA_DIR", (dir.path() / "user").string()},
                            {"CALVADI_VENV", (dir.path() / "no-venv").string()},
                            {"CALVADI_NO_REEXEC", std::nullopt},
                            {"CALVADI_HERMES_GGUF", std::nullopt},
                            {"CALVADI_MODEL_WORKER", worker.string()},
                            {"CALVADI_N_GPU_LAYERS", std::nullopt},
                            {"CALVADI_N_THREADS", "3"}});
        ASSERT_TRUE(child.wait_for_line("Calvadi server -> ", 30s)) << c.name << child.output();
        const auto [banner, next] = banner_lines(child.output());
        EXPECT_EQ(banner, c.banner) << c.name;
        // Without a GPU, an indented line says how to get one.
        EXPECT_EQ(next.starts_with("   ") && next.find("runs on the CPU") != std::string::npos,
                  c.cpu_note)
            << c.name << ": " << next;
    }
}

}  // namespace
}  // namespace calvadi::launcher
