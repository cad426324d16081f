#include "emergency/guide_sentences.h"

#include "base/text.h"

namespace calvadi::emergency {
namespace {

bool ends_sentence(char c) { return c == '.' || c == '!' || c == '?'; }
bool closes(char c) { return c == '"' || c == '\'' || c == ')'; }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::vector<std::string> sentences(std::string_view text) {
    std::vector<std::string> out;
    const auto add = [&out](std::string_view piece) {
        piece = trim(piece);
        if (!piece.empty()) out.emplace_back(piece);
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!ends_sentence(text[i])) continue;
        std::size_t end = i + 1;
        while (end < text.size() && closes(text[end])) ++end;
        if (end < text.size() && !blank(text[end])) continue;
        add(text.substr(start, end - start));
        start = end;
        i = end;
    }
    add(text.substr(start));
    return out;
}

}  // namespace calvadi::emergency
