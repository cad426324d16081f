#include "emergency/richness_tier.h"

#include <string>

#include "base/text.h"

namespace calvadi::emergency {
namespace {

bool has(const json::Json& record, std::string_view key) {
    const auto it = record.find(key);
    return it != record.end() && is_present(*it);
}

}  // namespace

bool is_present(const json::Json& value) {
    if (value.is_null()) return false;
    // (A JSON string is never "empty()" to the JSON library: its text is what counts.)
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    if (value.is_array() || value.is_object()) return !value.empty();
    return true;
}

bool is_content_kind(std::string_view kind) {
    const std::string_view trimmed = trim(kind);
    return trimmed == "guidance" || trimmed == "knowledge_doc";
}

int tier_of(bool content_kind, bool master_doc, bool authoritative, int detail_count) {
    if (content_kind) return master_doc ? 1 : 0;
    if (authoritative) return 0;
    if (detail_count >= 2) return 1;
    return detail_count == 1 ? 2 : 3;
}

int richness_tier(const json::Json& record) {
    if (!record.is_object()) return 3;
    const auto kind = record.find("kind");
    const bool content =
        kind != record.end() && kind->is_string() && is_content_kind(kind->get<std::string>());
    const auto path = record.find("doc_path");
    const std::string doc_path = path == record.end() ? ""
                                 : path->is_string()  ? path->get<std::string>()
                                                      : path->dump();
    bool authoritative = false;
    for (const std::string_view key : AUTHORITATIVE_KEYS) authoritative |= has(record, key);
    int details = 0;
    for (const std::string_view key : DETAIL_KEYS) details += has(record, key) ? 1 : 0;
    return tier_of(content, doc_path.starts_with(MASTER_DATABASE_PREFIX), authoritative, details);
}

}  // namespace calvadi::emergency
