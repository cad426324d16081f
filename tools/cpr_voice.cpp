// calvadi-cpr-voice: renders the CPR coach's spoken steps with espeak-ng at build time.
//
//   calvadi-cpr-voice GUIDE_HTML OUT_DIR
//
// The phrases are the guide's own sentences, not a second copy: the sentences of its hands-only
// CPR section (split by emergency::sentences), from the first that names the emergency number to
// the end of the section. Each becomes OUT_DIR/step-NN.wav, and OUT_DIR/voice.json lists them in
// order as {"source", "phrases": [{"file", "text"}]}. Exit status: 0 done, 1 failed, 2 bad usage.

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json_writer.h"
#include "base/run_program.h"
#include "emergency/guidance_library.h"
#include "emergency/guide_sentences.h"

namespace {

namespace fs = std::filesystem;
using calvadi::json::Json;

constexpr const char* DOC_PATH = "first-aid/cpr-aed.html";
constexpr const char* SECTION = "hands-only-cpr-for-an-adult-or-teenager";
constexpr const char* FIRST_PHRASE_MARK = "911";
constexpr const char* VOICE = "en-us";
constexpr const char* WORDS_PER_MINUTE = "150";

std::vector<std::string> phrases(const fs::path& guide) {
    for (const Json& section : calvadi::emergency::guidance_sections(guide, DOC_PATH)) {
        if (section.value("heading_id", std::string()) != SECTION) continue;
        const auto all = calvadi::emergency::sentences(section.value("body", std::string()));
        for (auto it = all.begin(); it != all.end(); ++it) {
            if (it->find(FIRST_PHRASE_MARK) != std::string::npos) return {it, all.end()};
        }
        throw std::runtime_error(std::string("no sentence names ") + FIRST_PHRASE_MARK);
    }
    throw std::runtime_error(std::string("no section ") + SECTION + " in " + guide.string());
}

// espeak-ng run directly, without a shell, so the text is never read as a command.
void speak(const std::string& text, const fs::path& wav) {
    constexpr std::chrono::seconds LIMIT{60};
    if (!calvadi::run_program({"espeak-ng", "-v", VOICE, "-s", WORDS_PER_MINUTE, "-w",
                               wav.string(), text},
                              LIMIT)) {
        throw std::runtime_error("espeak-ng (apt install espeak-ng) failed on: " + text);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: calvadi-cpr-voice GUIDE_HTML OUT_DIR\n", stderr);
        return 2;
    }
    try {
        const fs::path out(argv[2]);
        fs::create_directories(out);
        Json list = Json::array();
        const auto texts = phrases(argv[1]);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "step-%02zu.wav", i + 1);
            speak(texts[i], out / name);
            list.push_back({{"file", name}, {"text", texts[i]}});
        }
        const Json manifest = {{"source", std::string(DOC_PATH) + "#" + SECTION},
                               {"phrases", list}};
        calvadi::write_file_atomic(out / "voice.json", calvadi::json::write_indented(manifest));
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "calvadi-cpr-voice: %s\n", failure.what());
        return 1;
    }
}
