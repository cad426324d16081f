// Life-safety triage: recognises a life-threatening situation in a question from the lay words
// people type ("hes not breathing", "face drooping and cant lift her arm", "i want to die"),
// independently of the text encoder and of the relevance gate, so that an emergency is never
// answered with a refusal however far the question's signature lands from every guide.
//
// The phrase lists are data (data/triage/), compiled into the program. A phrase counts unless a
// negation stands just before it ("not bleeding"), its sentence places it in the past ("nearly
// drowned as a kid") or says it is over ("was choking but coughed it up"); a phrase that only
// names a condition ("heart attack") does not count in a question that reads as study or
// planning ("heart attack risk factors").
//
//   const auto found = LifeSafetyTriage::builtin().assess("my dad cant lift his arm");
//   found.front().situation->guide;   // "first-aid/stroke.html"
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "emergency/pattern.h"

namespace calvadi::triage {

// One life-threatening situation and what to do about it.
struct Situation {
    std::string id;                     // "stroke"
    std::string guide;                  // urgent guide, below the guidance documents root
    std::vector<std::string> call;      // resource ids of the emergency numbers to call
    std::vector<std::string> hotlines;  // resource ids of hotlines that also help
    std::string label;                  // "signs of a stroke"
    std::string button;                 // "Stroke", on the emergency screen
    int screen_order = 0;               // the button's place there, 1 first
    // The guide's section for a person who says it is happening to themselves ("If you are
    // thinking about suicide right now"), by heading id; empty when the guide has none.
    std::string self_section;
};

// A situation recognised in a question, with the phrases that showed it, as normalised text.
struct Finding {
    const Situation* situation = nullptr;
    std::vector<std::string> signs;
    // The asker speaks of themselves and of no one else ("i want to end my life"), so the
    // situation's section for the person themself should lead.
    bool about_self = false;
};

class LifeSafetyTriage {
  public:
    // The tables compiled into the program.
    static const LifeSafetyTriage& builtin();

    // Throws std::invalid_argument naming the line of a malformed table or phrase.
    LifeSafetyTriage(std::string_view situations_tsv, std::string_view signs_tsv);
    ~LifeSafetyTriage();
    LifeSafetyTriage(const LifeSafetyTriage&) = delete;
    LifeSafetyTriage& operator=(const LifeSafetyTriage&) = delete;

    // The situations the question shows, in priority order (empty when none). Safe to call from
    // many threads at once.
    std::vector<Finding> assess(std::string_view question) const;

    const std::vector<Situation>& situations() const { return situations_; }

  private:
    struct Signs;
    std::vector<Situation> situations_;
    std::unique_ptr<Signs> signs_;
};

}  // namespace calvadi::triage
