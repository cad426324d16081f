// The real model worker (llama.cpp on the tiny random-weight model) driven through
// LlamaCppBackend: start-up to "ready", replies, limits, load failures and a refused prompt.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/llama_cpp_backend.h"
#include "base/utf8.h"
#include "support/test_support.h"

namespace calvadi::agent {
namespace {

namespace fs = std::filesystem;

// Directory holding the model files used below: the working tiny model, a truncated copy and a
// file that is not a model at all.
const fs::path MODELS = TINY_GGUF_DIR;
const std::string FFFD = "\xEF\xBF\xBD";

// A chat-formatted prompt ending in an open assistant turn, so the model continues as the
// assistant; <|im_end|> closes turns and is also passed as a stop below.
const std::string PROMPT =
    "<|im_start|>system\nYou are a calm emergency concierge.<|im_end|>\n"
    "<|im_start|>user\nhow do I cool a burn?<|im_end|>\n<|im_start|>assistant\n";

LlamaCppSettings tiny_settings() {
    LlamaCppSettings settings;
    // The over-long prompt test expects this 512 to appear in its error message, so the two must
    // change together.
    settings.context = 512;
    settings.gpu_layers = 0;
    settings.threads = 2;
    settings.accept_timeout_s = 30;
    settings.load_timeout_s = 30;
    settings.gen_timeout_s = 60;
    return settings;
}

// Live model workers that this process started, found through /proc.
std::set<pid_t> worker_pids() {
    std::set<pid_t> pids;
    // canonical resolves symlinks so the path can compare equal to the target of each process's
    // /proc exe link.
    const fs::path worker = fs::canonical(MODEL_WORKER);
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only all-digit /proc entries are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // The command name may itself contain ')', so the last ')' marks where it ends.
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
        // After the command name in parentheses: state, then parent pid.
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        std::error_code error;
        // Zombies are skipped, because a worker that has exited but is not yet reaped still names
        // this process as its parent.
        if (parent != ::getpid() || state == 'Z' ||
            fs::read_symlink(entry.path() / "exe", error) != worker) {
            continue;
        }
        pids.insert(std::stoi(name));
    }
    return pids;
}

// The reply without a final U+FFFD: a character cut by the token limit is replaced, where a
// longer reply has the whole character.
std::string without_cut_character(std::string reply) {
    // A reply ending in the three bytes of FFFD loses just those three; any other reply, including
    // a shorter one, comes back unchanged.
    if (reply.size() >= FFFD.size() &&
        reply.compare(reply.size() - FFFD.size(), FFFD.size(), FFFD) == 0) {
        reply.resize(reply.size() - FFFD.size());
    }
    return reply;
}

class RealWorkerTest : public ::testing::Test {
  protected:
    // Points the backend at the built worker binary through the environment for the life of each
    // test.
    testing::ScopedEnv worker_env_{"CALVADI_MODEL_WORKER", std::string(MODEL_WORKER)};
};

TEST_F(RealWorkerTest, TinyModelComesUpReadyAndAnswersTheSameTwice) {
    // As the server runs it: GPU layers and threads left to the worker.
    LlamaCppSettings settings = tiny_settings();
    // Cleared rather than set, so the worker chooses them itself.
    settings.gpu_layers.reset();
    settings.threads.reset();
    LlamaCppBackend backend(MODELS / "tiny-llama.gguf", settings);
    EXPECT_TRUE(backend.available());
    EXPECT_EQ(backend.status_hint(), "ready");
    // Not warm until a generate call has started a worker.
    EXPECT_FALSE(backend.warm());
    EXPECT_TRUE(worker_pids().empty()) << "nothing starts before the first generate";

    // The equality check two calls later relies on temperature 0.0 giving the same reply each
    // time.
    const std::string reply = backend.generate(PROMPT, {}, 32, 0.0);
    EXPECT_FALSE(reply.empty());
    EXPECT_TRUE(is_valid_utf8(reply)) << reply;
    EXPECT_TRUE(backend.warm());
    const std::set<pid_t> workers = worker_pids();
    ASSERT_EQ(workers.size(), 1U);

    EXPECT_EQ(backend.generate(PROMPT, {}, 32, 0.0), reply);
    // An unchanged pid set shows the second call reused the first worker instead of starting
    // another.
    EXPECT_EQ(worker_pids(), workers);
}

TEST_F(RealWorkerTest, MaxTokensAndStopsAreHonoured) {
    LlamaCppBackend backend(MODELS / "tiny-llama.gguf", tiny_settings());
    const std::string full = backend.generate(PROMPT, {}, 32, 0.0);
    // A limit of 0 tokens yields an empty reply.
    EXPECT_EQ(backend.generate(PROMPT, {}, 0, 0.0), "");
    for (const int tokens : {1, 4, 16}) {
        SCOPED_TRACE("max_tokens " + std::to_string(tokens));
        const std::string shorter = backend.generate(PROMPT, {}, tokens, 0.0);
        EXPECT_LT(shorter.size(), full.size());
        // rfind(x, 0) == 0 is a starts-with test, so each truncated reply must be a prefix of the
        // 32-token one.
        EXPECT_EQ(full.rfind(without_cut_character(shorter), 0), 0U) << shorter;
    }

    // Three ASCII characters from the second half of the reply as the stop.
    std::size_t at = full.size() / 2;
    // Scans forward from the middle for three consecutive bytes below 0x80, so the stop cannot
    // split a multi-byte character.
    while (at + 3 <= full.size() && !(static_cast<unsigned char>(full[at]) < 0x80 &&
                                      static_cast<unsigned char>(full[at + 1]) < 0x80 &&
                                      static_cast<unsigned char>(full[at + 2]) < 0x80)) {
        ++at;
    }
    ASSERT_LE(at + 3, full.size()) << "no ASCII run in " << full;
    const std::string stop = full.substr(at, 3);
    const std::string stopped = backend.generate(PROMPT, {"<|im_end|>", stop}, 32, 0.0);
    // The cut falls at the first occurrence of the stop, which may lie before the midpoint where
    // it was picked.
    EXPECT_EQ(stopped, full.substr(0, full.find(stop)));
    EXPECT_EQ(stopped.find(stop), std::string::npos);
}

TEST_F(RealWorkerTest, BrokenModelFileIsReportedUntilRebind) {
    struct Case {
        const char* file;
        const char* cause;
    };
    // Each broken file must fail with the loader's reason, keep that reason in status_hint, and
    // recover after a rebind to the good model.
    for (const Case c : {Case{"tiny-llama-truncated.gguf", "not within the file bounds"},
                         Case{"not-a-model.gguf", "invalid magic"}}) {
        SCOPED_TRACE(c.file);
        LlamaCppBackend backend(MODELS / c.file, tiny_settings());
        // Still reported available: the failure only shows once the first generate has the worker
        // load the file.
        EXPECT_TRUE(backend.available());
        try {
            backend.generate(PROMPT, {}, 8, 0.0);
            ADD_FAILURE() << "a broken model generated text";
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            EXPECT_EQ(message.rfind("model failed to load: ", 0), 0U) << message;
            EXPECT_NE(message.find(c.cause), std::string::npos) << message;
        }
        const std::string hint = backend.status_hint();
        EXPECT_EQ(hint.rfind("the local model failed to load: ", 0), 0U) << hint;
        EXPECT_NE(hint.find(c.cause), std::string::npos) << hint;
        EXPECT_FALSE(backend.warm());
        EXPECT_EQ(backend.status_hint(), hint) << "the reason stays until a rebind";

        // rebind clears the stored failure, so the hint returns to "ready".
        backend.rebind(MODELS / "tiny-llama.gguf");
        EXPECT_EQ(backend.status_hint(), "ready");
        EXPECT_FALSE(backend.generate(PROMPT, {}, 8, 0.0).empty());
        EXPECT_TRUE(backend.warm());
    }
}

TEST_F(RealWorkerTest, OverLongPromptFailsAndTheSameWorkerServesTheNextCall) {
    LlamaCppBackend backend(MODELS / "tiny-llama.gguf", tiny_settings());
    const std::string reply = backend.generate(PROMPT, {}, 8, 0.0);
    const std::set<pid_t> workers = worker_pids();
    ASSERT_EQ(workers.size(), 1U);

    std::string long_prompt;
    // Six hundred repetitions of " burn" are meant to exceed the 512-token context.
    for (int i = 0; i < 600; ++i) long_prompt += " burn";
    try {
        backend.generate(long_prompt, {}, 8, 0.0);
        ADD_FAILURE() << "an over-long prompt was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("does not fit the context of 512"),
                  std::string::npos)
            << error.what();
    }
    // The refused prompt did not kill or replace the worker: it stays warm, the next reply matches
    // the earlier one and the pid set is unchanged.
    EXPECT_TRUE(backend.warm());
    EXPECT_EQ(backend.generate(PROMPT, {}, 8, 0.0), reply);
    EXPECT_EQ(worker_pids(), workers);
}

}  // namespace
}  // namespace calvadi::agent
