// The llama.cpp engine on the tiny random-weight model: its replies against greedy decoding done
// directly through llama.cpp, stops, UTF-8, context overflow and load failures.
#include "tools/model_worker/llama_engine.h"

#include <gtest/gtest.h>
#include <llama-cpp.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "tools/model_worker/utf8_stream.h"

namespace calvadi::agent {
namespace {

namespace fs = std::filesystem;

const fs::path MODELS = TINY_GGUF_DIR;
constexpr int CONTEXT = 512;
constexpr int THREADS = 2;  // the same for the engine and the yardstick: same float sums

const std::string PROMPT =
    "<|im_start|>system\nYou are a calm emergency concierge.<|im_end|>\n"
    "<|im_start|>user\nhow do I cool a burn?<|im_end|>\n<|im_start|>assistant\n";

WorkerArgs args_for(const fs::path& model) {
    WorkerArgs args;
    args.model = model;
    args.context = CONTEXT;
    args.gpu_layers = 0;
    args.threads = THREADS;
    return args;
}

llama_model_ptr load_tiny_model() {
    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = 0;
    llama_model_ptr model(llama_model_load_from_file((MODELS / "tiny-llama.gguf").c_str(), params));
    if (!model) throw std::runtime_error("the tiny model does not load");
    return model;
}

int token_count(const std::string& prompt) {
    const llama_model_ptr model = load_tiny_model();
    std::vector<llama_token> tokens(prompt.size() + 2);
    return llama_tokenize(llama_model_get_vocab(model.get()), prompt.data(),
                          static_cast<int>(prompt.size()), tokens.data(),
                          static_cast<int>(tokens.size()), true, true);
}

// Greedy decoding straight through llama.cpp, one token at a time, stopping at end of turn:
// the pieces the engine's reply must be made of.
std::vector<std::string> greedy_pieces(const std::string& prompt, int count, bool parse_special) {
    const llama_model_ptr model = load_tiny_model();
    llama_context_params context_params = llama_context_default_params();
    context_params.n_ctx = CONTEXT;
    context_params.n_threads = context_params.n_threads_batch = THREADS;
    llama_context_ptr context(llama_init_from_model(model.get(), context_params));
    const llama_vocab* vocab = llama_model_get_vocab(model.get());

    std::vector<llama_token> tokens(prompt.size() + 2);
    const int n =
        llama_tokenize(vocab, prompt.data(), static_cast<int>(prompt.size()), tokens.data(),
                       static_cast<int>(tokens.size()), true, parse_special);
    tokens.resize(static_cast<std::size_t>(n));
    llama_sampler_ptr greedy(llama_sampler_init_greedy());
    std::vector<std::string> pieces;
    llama_batch batch = llama_batch_get_one(tokens.data(), n);
    llama_token token = 0;
    while (static_cast<int>(pieces.size()) < count) {
        if (llama_decode(context.get(), batch) != 0) throw std::runtime_error("decode failed");
        token = llama_sampler_sample(greedy.get(), context.get(), -1);
        if (llama_vocab_is_eog(vocab, token)) break;
        char buffer[64];
        const int length = llama_token_to_piece(vocab, token, buffer, sizeof buffer, 0, true);
        pieces.emplace_back(buffer, static_cast<std::size_t>(length));
        batch = llama_batch_get_one(&token, 1);
    }
    return pieces;
}

// The reply the first `count` pieces make. The tiny model emits byte pieces that do not always
// form characters, so the bytes go through the same repair the engine applies (tested on its own).
std::string reply_of(const std::vector<std::string>& pieces, std::size_t count) {
    std::string bytes;
    for (std::size_t i = 0; i < count && i < pieces.size(); ++i) bytes += pieces[i];
    Utf8Stream utf8;
    std::string text = utf8.push(bytes);
    return text + utf8.finish();
}

bool is_ascii(const std::string& text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

class LlamaEngineTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        engine_ = std::make_unique<LlamaEngine>();
        const auto error = engine_->load(args_for(MODELS / "tiny-llama.gguf"));
        ASSERT_FALSE(error.has_value()) << *error;
        reference_ = greedy_pieces(PROMPT, 32, true);
        ASSERT_EQ(reference_.size(), 32U) << "the reply ended early; choose another prompt";
    }
    static void TearDownTestSuite() { engine_.reset(); }

    static std::string generate(const std::string& prompt, std::vector<std::string> stop,
                                int max_tokens, double temperature) {
        return engine_->generate({prompt, std::move(stop), max_tokens, temperature});
    }

    static std::unique_ptr<LlamaEngine> engine_;
    static std::vector<std::string> reference_;
};

std::unique_ptr<LlamaEngine> LlamaEngineTest::engine_;
std::vector<std::string> LlamaEngineTest::reference_;

TEST_F(LlamaEngineTest, GreedyReplyIsExactlyMaxTokensOfLlamaCppsOwnDecoding) {
    struct Case {
        int max_tokens;
        double temperature;
    };
    for (const Case c :
         {Case{0, 0.0}, Case{1, 0.0}, Case{5, 0.0}, Case{32, 0.0}, Case{32, 0.0}, Case{12, -0.5}}) {
        SCOPED_TRACE("max_tokens " + std::to_string(c.max_tokens) + " temperature " +
                     std::to_string(c.temperature));
        EXPECT_EQ(generate(PROMPT, {}, c.max_tokens, c.temperature),
                  reply_of(reference_, static_cast<std::size_t>(c.max_tokens)));
    }
}

TEST_F(LlamaEngineTest, ChatMarkersReachTheModelAsControlTokens) {
    const std::string reply = generate(PROMPT, {}, 16, 0.0);
    EXPECT_EQ(reply, reply_of(reference_, 16));
    EXPECT_NE(reply, reply_of(greedy_pieces(PROMPT, 16, false), 16));
}

TEST_F(LlamaEngineTest, StopSplitAcrossTokensEndsTheReplyAndIsNeverSent) {
    // A stop made of the end of one word piece and the start of the next.
    std::size_t i = 4;
    while (i + 1 < reference_.size() &&
           (reference_[i].size() < 2 || !is_ascii(reference_[i]) || reference_[i + 1].empty() ||
            !is_ascii(reference_[i + 1]))) {
        ++i;
    }
    ASSERT_LT(i + 1, reference_.size());
    const std::string stop = reference_[i].substr(reference_[i].size() - 2) + reference_[i + 1][0];
    const std::string full = reply_of(reference_, 32);
    const std::string expected = full.substr(0, full.find(stop));

    const std::string reply = generate(PROMPT, {"never appears", stop}, 32, 0.0);
    EXPECT_EQ(reply, expected);
    EXPECT_EQ(reply.find(stop), std::string::npos);
}

TEST_F(LlamaEngineTest, SampledRepliesAreValidUtf8AndReproducible) {
    const std::vector<std::string> prompts = {
        PROMPT, "\xC3\xA9\xE2\x80\x94 caf\xC3\xA9 ", "<|im_start|>user\n\xE6\x97\xA5\xE6\x9C\xAC",
        "the nearest hospital", "0x80 <0xFF> \xF0\x9F\x9A\x91"};
    bool replaced = false;
    for (const std::string& prompt : prompts) {
        const std::string reply = generate(prompt, {}, 64, 1.5);
        EXPECT_TRUE(is_valid_utf8(reply)) << reply;
        EXPECT_EQ(generate(prompt, {}, 64, 1.5), reply);
        replaced = replaced || reply.find("\xEF\xBF\xBD") != std::string::npos;
    }
    // The model emits stray bytes at this temperature; some reply must show their replacement,
    // or this test did not reach the repair it guards.
    EXPECT_TRUE(replaced);
}

TEST_F(LlamaEngineTest, OverLongPromptIsAnErrorAndTheNextRequestIsServed) {
    std::string long_prompt;
    for (int i = 0; i < 600; ++i) long_prompt += " burn";
    try {
        generate(long_prompt, {}, 8, 0.0);
        ADD_FAILURE() << "an over-long prompt was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("does not fit the context of 512"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_EQ(generate(PROMPT, {}, 8, 0.0), reply_of(reference_, 8));
}

TEST_F(LlamaEngineTest, ReplyEndsWhenTheContextIsFull) {
    std::string prompt;
    while (token_count(prompt + " burn") < CONTEXT - 3) prompt += " burn";
    ASSERT_EQ(token_count(prompt), CONTEXT - 4);
    // Room for four more tokens in the context, so five tokens of reply (the last is never fed
    // back): the reply stops there instead of overrunning the context.
    const std::string reply = generate(prompt, {}, 32, 0.0);
    EXPECT_TRUE(is_valid_utf8(reply));
    EXPECT_EQ(generate(prompt, {}, 5, 0.0), reply);
    EXPECT_NE(generate(prompt, {}, 4, 0.0), reply);
}

TEST(LlamaEngineLoad, BadFilesGiveTheCauseAsText) {
    struct Case {
        const char* file;
        const char* cause;
    };
    for (const Case c : {Case{"missing.gguf", "model file not found"},
                         Case{"tiny-llama-truncated.gguf", "not within the file bounds"},
                         Case{"not-a-model.gguf", "invalid magic"}}) {
        SCOPED_TRACE(c.file);
        LlamaEngine engine;
        const auto error = engine.load(args_for(MODELS / c.file));
        ASSERT_TRUE(error.has_value());
        EXPECT_NE(error->find(c.cause), std::string::npos) << *error;
        EXPECT_THROW(engine.generate({PROMPT, {}, 4, 0.0}), std::runtime_error);
    }
}

}  // namespace
}  // namespace calvadi::agent
