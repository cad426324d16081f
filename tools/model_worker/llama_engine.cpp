#include "tools/model_worker/llama_engine.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "tools/model_worker/stop_matcher.h"
#include "tools/model_worker/utf8_stream.h"

namespace calvadi::agent {

namespace {

// Fixed so that a completion at a temperature above zero is reproducible from its request.
constexpr std::uint32_t SAMPLING_SEED = 1234;

// llama.cpp reports through one process-wide callback. The worker keeps the first error line of
// a load, which names the cause (later lines only repeat that loading failed), and drops the
// rest: progress dots and tensor listings would flood the server's log.
struct LlamaErrors {
    std::mutex mutex;
    std::string first;
};

LlamaErrors& llama_errors() {
    static LlamaErrors errors;
    return errors;
}

void on_llama_log(ggml_log_level level, const char* text, void* /*user_data*/) {
    if (level != GGML_LOG_LEVEL_ERROR || text == nullptr) return;
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    LlamaErrors& errors = llama_errors();
    const std::lock_guard lock(errors.mutex);
    if (errors.first.empty()) errors.first = std::move(line);
}

std::string take_llama_error(const std::string& fallback) {
    LlamaErrors& errors = llama_errors();
    const std::lock_guard lock(errors.mutex);
    std::string error = std::exchange(errors.first, {});
    return error.empty() ? fallback : error;
}

llama_sampler_ptr make_sampler(double temperature) {
    llama_sampler_ptr chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
    if (temperature <= 0) {
        llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
        return chain;
    }
    // llama.cpp's usual filters before the temperature draw.
    llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(40));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(0.95F, 1));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_min_p(0.05F, 1));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(static_cast<float>(temperature)));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(SAMPLING_SEED));
    return chain;
}

}  // namespace

LlamaEngine::LlamaEngine() {
    llama_log_set(on_llama_log, nullptr);
    llama_backend_init();
}

LlamaEngine::~LlamaEngine() {
    context_.reset();
    model_.reset();
    llama_backend_free();
}

std::optional<std::string> LlamaEngine::load(const WorkerArgs& args) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(args.model, error)) {
        return "model file not found: " + args.model.string();
    }
    take_llama_error("");  // forget errors from before this load

    llama_model_params model_params = llama_model_default_params();
    if (args.gpu_layers) model_params.n_gpu_layers = *args.gpu_layers;
    model_.reset(llama_model_load_from_file(args.model.c_str(), model_params));
    if (!model_) return take_llama_error("not a loadable GGUF model: " + args.model.string());

    llama_context_params context_params = llama_context_default_params();
    context_params.n_ctx = static_cast<std::uint32_t>(std::max(args.context, 1));
    if (args.threads) {
        context_params.n_threads = *args.threads;
        context_params.n_threads_batch = *args.threads;
    }
    context_params.no_perf = true;
    context_.reset(llama_init_from_model(model_.get(), context_params));
    if (!context_) {
        model_.reset();
        return take_llama_error("could not create a context of " + std::to_string(args.context) +
                                " tokens");
    }
    return std::nullopt;
}

std::string LlamaEngine::generate(const GenerationRequest& request) {
    if (!context_) throw std::runtime_error("no model loaded");
    std::vector<llama_token> prompt = tokenize(request.prompt);
    const int context_size = static_cast<int>(llama_n_ctx(context_.get()));
    const int prompt_size = static_cast<int>(prompt.size());
    if (prompt_size >= context_size) {
        throw std::runtime_error("prompt of " + std::to_string(prompt_size) +
                                 " tokens does not fit the context of " +
                                 std::to_string(context_size) + " tokens");
    }
    if (request.max_tokens <= 0) return {};

    llama_memory_clear(llama_get_memory(context_.get()), true);
    decode(prompt.data(), prompt_size);

    const llama_vocab* vocab = llama_model_get_vocab(model_.get());
    llama_sampler_ptr sampler = make_sampler(request.temperature);
    Utf8Stream utf8;
    StopMatcher matcher(request.stop);
    std::string text;
    int position = prompt_size;
    for (int produced = 0; produced < request.max_tokens; ++produced) {
        llama_token token = llama_sampler_sample(sampler.get(), context_.get(), -1);
        if (llama_vocab_is_eog(vocab, token)) break;
        text += matcher.push(utf8.push(piece(token)));
        if (matcher.stopped() || produced + 1 == request.max_tokens) break;
        if (position >= context_size) break;  // the context is full: the completion ends here
        decode(&token, 1);
        ++position;
    }
    text += matcher.push(utf8.finish());
    text += matcher.finish();
    return text;
}

std::vector<llama_token> LlamaEngine::tokenize(const std::string& text) const {
    if (text.size() > INT_MAX / 2) throw std::runtime_error("prompt too large");
    const llama_vocab* vocab = llama_model_get_vocab(model_.get());
    const auto length = static_cast<std::int32_t>(text.size());
    // Special tokens are parsed, so the chat markers in the prompt become the model's control
    // tokens rather than their spelling in ordinary pieces.
    std::vector<llama_token> tokens(text.size() + 2);
    int count = llama_tokenize(vocab, text.data(), length, tokens.data(),
                               static_cast<std::int32_t>(tokens.size()), true, true);
    if (count < 0) {
        tokens.resize(static_cast<std::size_t>(-count));
        count = llama_tokenize(vocab, text.data(), length, tokens.data(), -count, true, true);
    }
    if (count < 0) throw std::runtime_error("could not tokenize the prompt");
    tokens.resize(static_cast<std::size_t>(count));
    return tokens;
}

// Special tokens are spelled out: a model may emit a tag such as "</tool_call>" as one control
// token, and both the stop strings and the tool-call parser look for it as text. End-of-turn
// tokens never get here; they end the completion.
std::string LlamaEngine::piece(llama_token token) const {
    const llama_vocab* vocab = llama_model_get_vocab(model_.get());
    std::string out(32, '\0');
    int length = llama_token_to_piece(vocab, token, out.data(),
                                      static_cast<std::int32_t>(out.size()), 0, true);
    if (length < 0) {
        out.resize(static_cast<std::size_t>(-length));
        length = llama_token_to_piece(vocab, token, out.data(),
                                      static_cast<std::int32_t>(out.size()), 0, true);
    }
    out.resize(static_cast<std::size_t>(std::max(length, 0)));
    return out;
}

// Feeds tokens in batches the context accepts; a long prompt takes several.
void LlamaEngine::decode(llama_token* tokens, int count) {
    const int batch = static_cast<int>(llama_n_batch(context_.get()));
    for (int start = 0; start < count; start += batch) {
        const int size = std::min(batch, count - start);
        const int status = llama_decode(context_.get(), llama_batch_get_one(tokens + start, size));
        if (status != 0) {
            throw std::runtime_error("llama_decode failed with status " + std::to_string(status));
        }
    }
}

}  // namespace calvadi::agent
