// The answer verifier: code decides whether the model's wording may be shown. It rejects answers
// that leak tool-call syntax, falsely say online research is off, invent facilities, prices,
// template fields or sources, drop guidance that was retrieved, give directive treatment advice
// or state a dose no tool returned. It fires only on signals that are rarely wrong. The gap check
// beside it decides which parts of a composed answer were left uncovered.
//
//   Verdict verdict = check(answer, log, scaffold_named("treatment"), /*research_enabled=*/false);
//   if (!verdict.ok) answer = grounded_fallback(verdict.reason);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "agent/decompose.h"
#include "agent/scaffold.h"
#include "agent/tool_log.h"

namespace calvadi::agent {

struct Verdict {
    bool ok = true;
    // "tool_syntax", "false_research_disabled", "fabricated_facility", "template_placeholder",
    // "ungrounded_citation", "no_guidance", "directive_language" or "invented_dose"; empty when ok.
    std::string reason;
};

Verdict check(std::string_view answer, const ToolLog& tool_log, const Scaffold& scaffold,
              bool research_enabled);

// Empty, one of the program's own fallback or empty-result texts, or ungrounded where the
// scaffold needs a tool.
bool is_weak(const PartResult& result, const Scaffold& scaffold);

// Positions of the parts whose result is weak for their scaffold, in order. `parts` and
// `results` run in step.
std::vector<std::size_t> uncovered(const std::vector<Part>& parts,
                                   const std::vector<PartResult>& results);

// "{intent}: {query}", at most 200 characters: a single-intent query for the re-pass.
std::string refine_query(const Part& part);

}  // namespace calvadi::agent
