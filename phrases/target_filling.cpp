/*
 * Fills empty targets of phrase pairs from a source-to-target map, comparing keys after collapsing
 * white space and lower-casing. Each pair tries three keys in turn: its source, the source with
 * one trailing sentence mark removed, then its source hash. japanese_seed supplies a fixed
 * English-to-Japanese table that is built once, on first use.
 */
#include "phrases/target_filling.h"

#include <array>
#include <string_view>

#include "base/text.h"

namespace calvadi::phrases {
namespace {

// Three ASCII marks and three non-ASCII ones; a lookup removes at most one of them.
constexpr std::array<std::string_view, 6> TRAILING_MARKS = {".",      "!",      "?",
                                                            "\u3002", "\uFF01", "\uFF1F"};

std::string lookup_key(std::string_view text) { return to_lower(normalise_text(text)); }

// For example, "stay calm !" becomes "stay calm", and "wait?!" loses only the "!" to become
// "wait?".
std::string without_trailing_mark(const std::string& text) {
    for (const std::string_view mark : TRAILING_MARKS) {
        if (text.ends_with(mark)) {
            return std::string(trim(std::string_view(text).substr(0, text.size() - mark.size())));
        }
    }
    return text;
}

}  // namespace

std::size_t fill_targets(std::vector<PhrasePair>& pairs, const TargetMap& targets,
                         bool mark_reviewed) {
    std::map<std::string, std::string> keyed;
    // Raw keys that normalise alike collide. std::map visits keys in sorted order, so the value of
    // the later raw key wins.
    for (const auto& [key, value] : targets) keyed[lookup_key(key)] = value;
    const auto find = [&keyed](const std::string& key) -> std::string {
        const auto found = keyed.find(key);
        // A missing key and a value that normalises to empty both give empty, so the next fallback
        // key is tried.
        return found == keyed.end() ? std::string() : normalise_text(found->second);
    };

    std::size_t filled = 0;
    for (PhrasePair& pair : pairs) {
        // A target made only of white space counts as empty and gets filled.
        if (!normalise_text(pair.target_text).empty()) continue;
        const std::string source = lookup_key(pair.source_text);
        std::string target = find(source);
        if (target.empty()) target = find(without_trailing_mark(source));
        // Hash keys match in any case because lookup_key lower-cased them, and source_hash yields
        // lower-case hex.
        if (target.empty()) target = find(source_hash(pair.source_text));
        if (target.empty()) continue;
        pair.target_text = target;
        if (mark_reviewed) pair.status = "reviewed";
        ++filled;
    }
    return filled;
}

const TargetMap& japanese_seed() {
    // A function-local static, so the table is built once, on the first call, and every caller
    // shares it.
    static const TargetMap seed = {
        {"Call 911", "911番（または地域の緊急通報番号）に電話してください"},
        {"Call your local emergency number", "地域の緊急通報番号に電話してください"},
        {"In an emergency call your local emergency number",
         "緊急時はまず地域の緊急通報番号に電話してください"},
        {"Stop the bleeding", "出血を止める"},
        {"Apply firm pressure", "強く圧迫する"},
        {"Do not move the person", "動かさないでください"},
        {"Seek medical help immediately", "すぐに医療機関を受診してください"},
        {"This is not medical advice", "これは医療上の助言ではありません"},
        {"Stay calm", "落ち着いて行動してください"},
        {"Evacuate immediately", "直ちに避難してください"},
        {"Move to higher ground", "高台へ移動してください"},
        {"Avoid flood waters", "洪水の水に近づかないでください"},
        {"Turn around don't drown", "引き返してください。溺死の危険があります"},
        {"Check for breathing", "呼吸を確認する"},
        {"Begin CPR", "心肺蘇生（CPR）を開始する"},
        {"Use an AED if available", "AEDがあれば使用する"},
        {"Keep the airway open", "気道を確保する"},
        {"Cool the burn with cool water", "やけどをきれいな冷水で冷やす"},
        {"Do not apply ice directly", "氷を直接当てないでください"},
        {"Watch for signs of shock", "ショックの徴候に注意する"},
    };
    return seed;
}

}  // namespace calvadi::phrases
