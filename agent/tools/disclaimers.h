// The fixed safety texts that code appends to answers, whatever the model writes.
//
// This header has no dependencies on purpose: the offline agent uses these texts without pulling
// in anything that talks to the network.
//
//   summary += "\n\n";
//   summary += calvadi::agent::TREATMENT_DISCLAIMER;
#pragma once

namespace calvadi::agent {

// Ends every treatment summary and every treatment route answer.
inline constexpr const char* TREATMENT_DISCLAIMER =
    "This is established guidance relayed from the cited source — not a diagnosis and not "
    "personal medical advice. Consult a licensed clinician; for a life-threatening situation call "
    "911 / 112 first.";

// Research tool summaries, the agent's closing rules, the research routes and the orchestrator.
inline constexpr const char* RESEARCH_DISCLAIMER =
    "These are research findings, NOT approved or recommended treatments. Evidence levels vary — "
    "see each item's label. Discuss with a licensed clinician before acting on any of this; never "
    "start or stop a treatment based on this list.";

// Accompanies every where-offered block of a research run.
inline constexpr const char* HOSPITAL_DISCLAIMER =
    "Where-offered is assembled from public directories, published research affiliations and news "
    "mentions. It measures how much is written about a place — not the quality of its care, and "
    "not whether it will treat you. Ranking is not a recommendation or a referral. Confirm any "
    "capability directly with the facility.";

// Added by the agent's closing rules.
inline constexpr const char* CLINICIAN_LINE =
    "This is relayed guidance, not personal medical advice — consult a licensed clinician.";

// Heads the online-research evidence summary.
inline constexpr const char* RESEARCH_SYNTHESIS_HEADER =
    "EVIDENCE SUMMARY — decision support, not medical advice. The following summarises published "
    "research at varying evidence levels; it is NOT a recommendation, a diagnosis, or a substitute "
    "for a licensed clinician. Regulatory status is labelled per item; 'investigational' means not "
    "approved therapy. Discuss any option with a qualified clinician; for a life-threatening "
    "situation call 911 / 112 first.";

// The system prompt of the evidence synthesis.
inline constexpr const char* SYNTHESIS_SYSTEM_RULES =
    "You are summarising retrieved medical-research abstracts for a clinician. STRICT RULES: (1) "
    "Use ONLY facts present in the provided sources; never add external knowledge, drugs, or "
    "doses. (2) Cite every claim inline with its source marker, e.g. [S1]. (3) NEVER recommend, "
    "advise, rank as 'best', or tell anyone to start or stop a treatment — describe the evidence "
    "only. (4) State the evidence level and regulatory status for each option, and label "
    "investigational items as not approved. (5) Always report harms and uncertainty alongside any "
    "benefit; if harms are not in the sources, say so. (6) If the evidence is weak or absent, say "
    "that plainly. Write in neutral, non-promotional language.";

}  // namespace calvadi::agent
