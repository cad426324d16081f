/*
 * A Deidentifier picks a name pack folder, loads the recogniser from it on first need under its
 * mutex, and then runs either the plain scrub or the scrub whose medical terms feed the keyword
 * reducer. Loading happens once: success keeps the recogniser, failure sets a flag that every
 * later call checks before trying again, so the warning is logged once per object. Text reaching
 * the recogniser is always valid UTF-8, with broken bytes turned into spaces first.
 */
#include "research/deid.h"

#include <array>
#include <optional>

#include "base/log.h"
#include "base/utf8.h"
#include "research/keyword_reducer.h"
#include "research/name_pack.h"
#include "research/recogniser.h"

namespace calvadi::research {
namespace {

// The order in which packs are tried when none is configured: the first installed one wins.
constexpr std::array<std::string_view, 3> PREFERRED_PACKS = {"large", "medium", "small"};

constexpr std::string_view UNAVAILABLE_MESSAGE =
    "the NER de-identifier is not installed, so online research stays off. Install it from "
    "Settings, or set CALVADI_DEID_NER=0 to accept the keyword-only scrub.";

// The pack to use: the configured one alone, or the first preferred one present.
std::optional<std::filesystem::path> chosen_pack(const DeidOptions& options) {
    // A configured model allows no fallback: if that pack is missing the result is nullopt even
    // when another pack is installed.
    if (!options.model.empty()) {
        const auto folder = options.packs_dir / options.model;
        return NamePack::installed(folder) ? std::optional(folder) : std::nullopt;
    }
    for (std::string_view name : PREFERRED_PACKS) {
        const auto folder = options.packs_dir / name;
        if (NamePack::installed(folder)) return folder;
    }
    return std::nullopt;
}

// `text` with every byte that starts no valid UTF-8 sequence turned into a space, so the
// recogniser only ever sees text and no removal can splice a character out of broken bytes.
std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t code_point = 0;
        const std::size_t n = decode_utf8(text, i, code_point);
        // A length of 0 marks a byte that starts no valid sequence; it becomes one space and the
        // scan moves on by one byte, so the output is never shorter than the input.
        if (n == 0) {
            out += ' ';
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace

Deidentifier::Deidentifier(DeidOptions options) : options_(std::move(options)) {}
Deidentifier::~Deidentifier() = default;

bool Deidentifier::load_locked() {
    if (recogniser_) return true;
    if (load_failed_) return false;
    try {
        const std::optional<std::filesystem::path> folder = chosen_pack(options_);
        if (!folder) {
            // The error text says which case failed: no pack at all, or the named one missing.
            throw NamePackError(options_.model.empty()
                                    ? "no name pack under " + options_.packs_dir.string()
                                    : "name pack " + options_.model + " not found under " +
                                          options_.packs_dir.string());
        }
        recogniser_ = std::make_unique<Recogniser>(NamePack::open(*folder));
        log_info("de-identifier loaded with the " + recogniser_->pack().manifest().name +
                 " name pack");
        return true;
    } catch (const std::exception& e) {
        // Set before logging, so later calls return false at once without reading the disk or
        // logging again.
        load_failed_ = true;
        log_warning(std::string("the named-entity de-identifier is unavailable, so online research "
                                "stays disabled until it is installed: ") +
                    e.what());
        return false;
    }
}

void Deidentifier::require() {
    // Opting out passes without loading or locking.
    if (!options_.ner_enabled) return;
    std::lock_guard lock(mutex_);
    if (!load_locked()) throw DeidUnavailable(std::string(UNAVAILABLE_MESSAGE));
}

bool Deidentifier::installed() const {
    std::lock_guard lock(mutex_);
    if (recogniser_) return true;
    if (load_failed_) return false;
    // Only checks that a pack folder is installed; it neither loads nor sets the failure flag, so
    // it can be true while a later load still fails.
    return chosen_pack(options_).has_value();
}

bool Deidentifier::available() {
    std::lock_guard lock(mutex_);
    return load_locked();
}

std::string Deidentifier::scrub(std::string_view text) {
    // Empty text returns before the mutex, as no lock is needed for it.
    if (text.empty()) return {};
    if (!options_.ner_enabled) return std::string(text);
    std::lock_guard lock(mutex_);
    // When unavailable the input comes back untouched, invalid bytes included, unlike
    // `_sanitize_query`.
    if (!load_locked()) return std::string(text);
    return scrub_locked(text, nullptr);
}

std::string Deidentifier::scrub_locked(std::string_view text,
                                       std::vector<TextSpan>* medical_terms) {
    // Valid text is copied as is; only broken input pays for the byte-by-byte rewrite.
    const std::string valid = is_valid_utf8(text) ? std::string(text) : valid_utf8(text);
    Analysis analysis = recogniser_->analyse(valid);
    std::vector<TextSpan> spans;
    for (const Entity& e : analysis.entities) spans.push_back(e.span);
    // The medical terms are handed back even when no entity was found, so the reducer can still
    // protect them.
    if (medical_terms) *medical_terms = std::move(analysis.medical_terms);
    if (spans.empty()) return valid;
    return remove_spans(valid, std::move(spans), medical_terms);
}

std::string Deidentifier::_sanitize_query(std::string_view text) {
    std::string scrubbed;
    std::vector<TextSpan> protected_terms;
    {
        // A deferred lock lets empty or opted-out text skip the mutex; owns_lock then tells those
        // cases apart from a real analysis.
        std::unique_lock lock(mutex_, std::defer_lock);
        if (!text.empty() && options_.ner_enabled) lock.lock();
        if (lock.owns_lock() && load_locked()) {
            // The protected terms come out of the same analysis, carried to their places in
            // the scrubbed text.
            scrubbed = scrub_locked(text, &protected_terms);
        } else {
            scrubbed = valid_utf8(text);  // empty, opted out or unavailable: scrub keeps the text
        }
    }
    // The reducer runs in every case, outside the lock, with no protected terms when the
    // recogniser did not run.
    return reduce_keywords(scrubbed, protected_terms);
}

}  // namespace calvadi::research
