// make-tiny-gguf: writes the stand-in language models the model worker tests load.
//
//   make-tiny-gguf OUT_DIR
//
// OUT_DIR/tiny-llama.gguf       a llama-architecture model llama.cpp loads and runs: 2 blocks,
//                               width 64, context 512, an SPM vocabulary (byte pieces, <s>, </s>,
//                               <unk>, the chat control tokens and a few hundred word pieces) and
//                               seeded random F32 weights, so every build writes the same bytes
// OUT_DIR/tiny-llama-truncated.gguf   the same file cut inside its tensor data
// OUT_DIR/not-a-model.gguf      a text file with a model's name
//
// The weights are random, so the model writes nonsense; its value is that it drives every real
// code path of llama.cpp (tokenizer, special tokens, byte pieces, decoding, sampling) in well
// under a second.
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t BLOCKS = 2;
constexpr std::int64_t WIDTH = 64;
constexpr std::int64_t HEADS = 4;
constexpr std::int64_t FEED_FORWARD = 128;
constexpr std::int64_t CONTEXT = 512;
constexpr std::uint32_t SEED = 20240611;

// llama.cpp's token types.
constexpr std::int32_t NORMAL = 1;
constexpr std::int32_t UNKNOWN = 2;
constexpr std::int32_t CONTROL = 3;
constexpr std::int32_t BYTE = 6;

// U+2581, the SPM word-start marker that stands for a space.
const std::string WORD_START = "\xE2\x96\x81";

struct Vocabulary {
    std::vector<std::string> tokens;
    std::vector<float> scores;
    std::vector<std::int32_t> types;

    void add(const std::string& text, float score, std::int32_t type) {
        tokens.push_back(text);
        scores.push_back(score);
        types.push_back(type);
    }
};

// Words whose pieces make the model's output read partly as words, with some non-ASCII ones so
// multi-byte characters arrive both whole and split into byte pieces.
const std::vector<std::string> WORDS = {
    "the",    "and",    "call",      "help",    "emergency", "hospital",  "nearest",
    "burn",   "cool",   "water",     "minutes", "bleeding",  "pressure",  "breathing",
    "tool",   "lookup", "treatment", "name",    "arguments", "condition", "shelter",
    "number", "local",  "clinician", "source",  "steps",     "first",     "aid",
    "café",   "naïve",  "señal",     "über",    "日本",      "→",         "—",
};

// Single characters every word piece is built from, so SPM's merges can reach each piece.
const std::string SINGLES =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,:;!?\"'()[]{}<>/_-=+*#@&%";

// Splits UTF-8 text into its characters.
std::vector<std::string> characters(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        out.push_back(text.substr(i, length));
        i += length;
    }
    return out;
}

Vocabulary build_vocabulary() {
    Vocabulary vocab;
    // SPM's default ids: <unk> 0, <s> 1, </s> 2, then the 256 byte pieces.
    vocab.add("<unk>", 0.0F, UNKNOWN);
    vocab.add("<s>", 0.0F, CONTROL);
    vocab.add("</s>", 0.0F, CONTROL);
    for (int byte = 0; byte < 256; ++byte) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", byte);
        vocab.add(name, 0.0F, BYTE);
    }
    vocab.add("<|im_start|>", 0.0F, CONTROL);
    vocab.add("<|im_end|>", 0.0F, CONTROL);

    std::set<std::string> seen;
    auto add_piece = [&](const std::string& piece) {
        if (!seen.insert(piece).second) return;
        // Longer pieces score higher, so SPM prefers them when merging.
        vocab.add(piece, -1000.0F + static_cast<float>(piece.size()), NORMAL);
    };
    add_piece(WORD_START);
    for (const std::string& single : characters(SINGLES)) add_piece(single);
    for (const std::string& word : WORDS) {
        std::string piece = WORD_START;
        for (const std::string& character : characters(word)) {
            add_piece(character);
            piece += character;
            add_piece(piece);
        }
    }
    return vocab;
}

class ModelWriter {
  public:
    explicit ModelWriter(std::size_t tensor_bytes) {
        const ggml_init_params params{tensor_bytes + 64 * ggml_tensor_overhead(), nullptr, false};
        tensors_ = ggml_init(params);
        gguf_ = gguf_init_empty();
    }
    ~ModelWriter() {
        gguf_free(gguf_);
        ggml_free(tensors_);
    }
    ModelWriter(const ModelWriter&) = delete;
    ModelWriter& operator=(const ModelWriter&) = delete;

    gguf_context* gguf() { return gguf_; }

    // A tensor of shape {columns, rows} (ggml order) filled from N(0, deviation), or with ones
    // when `deviation` is 0 (the norm weights).
    void add_tensor(const std::string& name, std::int64_t columns, std::int64_t rows,
                    float deviation) {
        ggml_tensor* tensor = rows == 1
                                  ? ggml_new_tensor_1d(tensors_, GGML_TYPE_F32, columns)
                                  : ggml_new_tensor_2d(tensors_, GGML_TYPE_F32, columns, rows);
        ggml_set_name(tensor, name.c_str());
        auto* data = static_cast<float*>(tensor->data);
        std::normal_distribution<float> normal(0.0F, deviation > 0 ? deviation : 1.0F);
        for (std::int64_t i = 0; i < columns * rows; ++i) {
            data[i] = deviation > 0 ? normal(random_) : 1.0F;
        }
        gguf_add_tensor(gguf_, tensor);
    }

    bool write(const fs::path& path) const {
        return gguf_write_to_file(gguf_, path.c_str(), false);
    }

  private:
    ggml_context* tensors_ = nullptr;
    gguf_context* gguf_ = nullptr;
    std::mt19937 random_{SEED};
};

void set_metadata(gguf_context* gguf, const Vocabulary& vocab) {
    gguf_set_val_str(gguf, "general.architecture", "llama");
    gguf_set_val_str(gguf, "general.name", "calvadi-tiny-test");
    gguf_set_val_u32(gguf, "general.file_type", 0);  // all F32
    gguf_set_val_u32(gguf, "llama.vocab_size", static_cast<std::uint32_t>(vocab.tokens.size()));
    gguf_set_val_u32(gguf, "llama.context_length", CONTEXT);
    gguf_set_val_u32(gguf, "llama.embedding_length", WIDTH);
    gguf_set_val_u32(gguf, "llama.block_count", BLOCKS);
    gguf_set_val_u32(gguf, "llama.feed_forward_length", FEED_FORWARD);
    gguf_set_val_u32(gguf, "llama.attention.head_count", HEADS);
    gguf_set_val_u32(gguf, "llama.attention.head_count_kv", HEADS);
    gguf_set_val_u32(gguf, "llama.rope.dimension_count", WIDTH / HEADS);
    gguf_set_val_f32(gguf, "llama.rope.freq_base", 10000.0F);
    gguf_set_val_f32(gguf, "llama.attention.layer_norm_rms_epsilon", 1e-5F);

    gguf_set_val_str(gguf, "tokenizer.ggml.model", "llama");
    std::vector<const char*> texts;
    for (const std::string& token : vocab.tokens) texts.push_back(token.c_str());
    gguf_set_arr_str(gguf, "tokenizer.ggml.tokens", texts.data(), texts.size());
    gguf_set_arr_data(gguf, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, vocab.scores.data(),
                      vocab.scores.size());
    gguf_set_arr_data(gguf, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, vocab.types.data(),
                      vocab.types.size());
    gguf_set_val_u32(gguf, "tokenizer.ggml.unknown_token_id", 0);
    gguf_set_val_u32(gguf, "tokenizer.ggml.bos_token_id", 1);
    gguf_set_val_u32(gguf, "tokenizer.ggml.eos_token_id", 2);
    gguf_set_val_bool(gguf, "tokenizer.ggml.add_bos_token", true);
    gguf_set_val_bool(gguf, "tokenizer.ggml.add_eos_token", false);
}

bool write_model(const fs::path& path) {
    const Vocabulary vocab = build_vocabulary();
    const auto n_vocab = static_cast<std::int64_t>(vocab.tokens.size());
    const std::int64_t floats = 2 * n_vocab * WIDTH + WIDTH +
                                BLOCKS * (2 * WIDTH + 4 * WIDTH * WIDTH + 3 * WIDTH * FEED_FORWARD);
    ModelWriter writer(static_cast<std::size_t>(floats) * sizeof(float));
    set_metadata(writer.gguf(), vocab);

    // Deviations chosen so the logits spread widely: greedy decoding then never meets a near tie
    // that rounding could flip between runs.
    writer.add_tensor("token_embd.weight", WIDTH, n_vocab, 1.0F);
    writer.add_tensor("output_norm.weight", WIDTH, 1, 0.0F);
    writer.add_tensor("output.weight", WIDTH, n_vocab, 0.5F);
    for (std::int64_t block = 0; block < BLOCKS; ++block) {
        const std::string prefix = "blk." + std::to_string(block) + ".";
        writer.add_tensor(prefix + "attn_norm.weight", WIDTH, 1, 0.0F);
        writer.add_tensor(prefix + "attn_q.weight", WIDTH, WIDTH, 0.2F);
        writer.add_tensor(prefix + "attn_k.weight", WIDTH, WIDTH, 0.2F);
        writer.add_tensor(prefix + "attn_v.weight", WIDTH, WIDTH, 0.2F);
        writer.add_tensor(prefix + "attn_output.weight", WIDTH, WIDTH, 0.2F);
        writer.add_tensor(prefix + "ffn_norm.weight", WIDTH, 1, 0.0F);
        writer.add_tensor(prefix + "ffn_gate.weight", WIDTH, FEED_FORWARD, 0.2F);
        writer.add_tensor(prefix + "ffn_up.weight", WIDTH, FEED_FORWARD, 0.2F);
        writer.add_tensor(prefix + "ffn_down.weight", FEED_FORWARD, WIDTH, 0.2F);
    }
    return writer.write(path);
}

// Keeps the header and the first part of the tensor data: the file still names itself a GGUF
// model, and only the loader's bounds check can tell it is incomplete.
bool write_truncated(const fs::path& model, const fs::path& path) {
    std::ifstream in(model, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return false;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size() * 6 / 10));
    return out.good();
}

bool write_text(const fs::path& path) {
    std::ofstream out(path, std::ios::trunc);
    out << "This is not a model, only a file named like one.\n";
    return out.good();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make-tiny-gguf OUT_DIR\n";
        return 2;
    }
    const fs::path dir = argv[1];
    std::error_code error;
    fs::create_directories(dir, error);
    const fs::path model = dir / "tiny-llama.gguf";
    if (error || !write_model(model) ||
        !write_truncated(model, dir / "tiny-llama-truncated.gguf") ||
        !write_text(dir / "not-a-model.gguf")) {
        std::cerr << "make-tiny-gguf: could not write the models into " << dir << "\n";
        return 1;
    }
    return 0;
}
