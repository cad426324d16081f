// The scrub every research query passes before it leaves the device, in two layers, always in
// this order: a named-entity recogniser of our own (patterns with validators, and dictionaries
// of personal names, places and groups, loaded from a data pack) removes what only recognition
// finds, then the keyword reducer (`_sanitize_query`) removes what a list can enumerate and
// shapes what is left into a short keyword query. The scrub prefers removing too much: a damaged
// literature query only gives a poorer search, a leaked name is a breach of privacy.
//
//   Deidentifier deid({.ner_enabled = true, .packs_dir = root / "data" / "deid"});
//   deid.require();                                         // throws DeidUnavailable
//   std::string query = deid._sanitize_query("my mom, 72, has a bad rash");   // "bad rash"
//
// Nothing here is made while research is off.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "research/text_span.h"

namespace calvadi::research {

// The recogniser is required and cannot be loaded; nothing has left the device.
class DeidUnavailable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct DeidOptions {
    bool ner_enabled = true;  // false only by the operator's explicit opt-out, CALVADI_DEID_NER=0
    std::string model{};  // one pack name ("large", "medium", "small") instead of the preference
    std::filesystem::path packs_dir{};  // holds the packs, one folder per name
};

class Recogniser;  // the loaded named-entity layer

// Loads the recogniser at most once, lazily; a failed load is final for the object's life. Safe
// from many threads: loading and every analysis run under one mutex.
class Deidentifier {
  public:
    explicit Deidentifier(DeidOptions options);
    ~Deidentifier();
    Deidentifier(const Deidentifier&) = delete;
    Deidentifier& operator=(const Deidentifier&) = delete;

    // `text` with every recognised span removed, white space collapsed; unchanged when empty,
    // opted out or unavailable. Bytes that are not UTF-8 become spaces. Never throws.
    std::string scrub(std::string_view text);
    // Passes when opted out or when the recogniser is loaded or loadable; else DeidUnavailable.
    void require();
    // Whether the recogniser's pack is present, without loading it (cheap: reads a manifest).
    bool installed() const;
    // Whether the recogniser is loaded or loadable; loads it on first use.
    bool available();
    // The keyword query for `text` (scrub, then the reducer), at most 8 words; may be empty.
    std::string _sanitize_query(std::string_view text);

  private:
    bool load_locked();  // mutex held
    // scrub with the recogniser loaded and the mutex held; the protected medical terms of the
    // result into `medical_terms` when given.
    std::string scrub_locked(std::string_view text, std::vector<TextSpan>* medical_terms);

    const DeidOptions options_;
    mutable std::mutex mutex_;
    std::unique_ptr<Recogniser> recogniser_;
    bool load_failed_ = false;
};

}  // namespace calvadi::research
