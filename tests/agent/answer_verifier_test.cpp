/*
 * Runs model answers through the verifier's check() and expects either acceptance or one named
 * rejection reason, depending on the tool log, the scaffold and whether research is enabled. The
 * tool logs come from fixed facility and treatment lookups built by the helpers below, and most
 * tests are tables run through expect_verdicts. Later tests cover is_weak, which judges a single
 * part's result; uncovered, which lists the weak parts of a multi-part request in order; and
 * refine_query, which rebuilds a part's search text under a 200-character cap.
 */
#include "agent/answer_verifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace calvadi::agent {
namespace {

using json::Json;

// These are the three scaffolds used throughout. The two lookup scaffolds name one tool each and
// set both trailing flags, while GENERAL names no tool and clears both flags.
const Scaffold FACILITY{"facility", {"emergency_lookup"}, true, true};
const Scaffold TREATMENT{"treatment", {"treatment_lookup"}, true, true};
const Scaffold GENERAL{"general", {}, false, false};

// A facility lookup as the tool returns it: hospitals named as registries write them, one
// priced.
ToolLog facility_log() {
    // Mercy is the only entry with a cost_estimate. Its $20,000–$30,000 range is the only price in
    // the log, which is why the tests accept "$20,000 to $30,000" and reject $4,500 and $12000.
    Json mercy = {{"kind", "hospital"},
                  {"name", "Mercy Hospital"},
                  {"address", "1 Main St"},
                  {"city", "Springfield"},
                  {"state", "IL"},
                  {"phone", "(217) 555-0100"},
                  {"cost_estimate",
                   {{"display", "Stroke inpatient stay: inpatient stay $20,000–$30,000 cash"}}}};
    // The address grounds the "E Carpenter St" answers, and the full name is the one the tests
    // shorten or respell.
    Json st_marys = {{"kind", "hospital"},
                     {"name", "St. Mary's Regional Medical Center"},
                     {"address", "800 E Carpenter St"},
                     {"city", "Springfield"},
                     {"state", "IL"}};
    // In the summary this name is followed by " — Clinic". The test that rejects "Clínica Niños
    // Sanos Clinic" relies on that dash keeping "Clinic" out of the name.
    Json ninos = {{"kind", "hospital"}, {"name", "Clínica Niños Sanos"}, {"city", "Springfield"}};
    // This entry appears only in results and never in the summary, so accepting "Sainte-Thérèse
    // Hospital" shows that names are matched in the results JSON as UTF-8.
    Json therese = {
        {"kind", "hospital"}, {"name", "Sainte-Thérèse Hospital"}, {"city", "Joliette"}};
    // The double space, the abbreviations (Med Ctr, Tx) and the apostrophe-less "St Lukes" under a
    // non-name key are what the expanded-name answers must still match.
    Json registry_names = {{"kind", "hospital"},
                           {"name", "Dell Seton  Med Ctr at the University of Tx"},
                           {"also", "St Lukes Hospital"}};
    // The summary repeats three names, each followed by a category after an em dash, and the query
    // carries an empty location.
    Json result = {
        {"summary",
         "Top results for 'stroke hospital':\n- Mercy Hospital — Acute Care, "
         "Springfield, USA\n- St. Mary's Regional Medical Center — Acute Care, "
         "Springfield, USA\n- Clínica Niños Sanos — Clinic, Springfield, USA"},
        {"results", {mercy, st_marys, ninos, therese, registry_names}},
        {"query", {{"need", "stroke hospital"}, {"kind", "hospital"}, {"location", ""}}}};
    // A ToolLog entry holds the tool name, its arguments and its result, in that order.
    return {{"emergency_lookup", {{"need", "stroke hospital"}}, result}};
}

// A treatment lookup whose passages carry an em dash, a micro sign and a Spanish title.
ToolLog treatment_log() {
    // Results are empty here, so citations and doses can only be grounded in this summary text.
    // The titles are the words before each "(calvadi_guidance)", one of them containing an em dash
    // and one in Spanish, and "5 µg" is the only dose.
    Json result = {
        {"summary",
         "From the offline first-aid library:\n- Tsunami Survival Guide (calvadi_guidance): Move "
         "to high ground.\n- CO — Carbon monoxide poisoning (calvadi_guidance): Get into fresh "
         "air.\n- Guía de primeros auxilios (calvadi_guidance): Vitamin B12 is measured in "
         "µg; the label may say 5 µg.\n\nConsult a licensed clinician."},
        {"results", Json::array()},
        {"query", {{"need", "tsunami"}, {"kind", "guidance"}, {"location", ""}}}};
    // The argument key is "condition", not the "need" key that the facility lookup uses.
    return {{"treatment_lookup", {{"condition", "tsunami"}}, result}};
}

// The result is the facility call followed by the treatment call, so one answer can name a
// facility and cite the guide at once.
ToolLog both_logs() {
    ToolLog log = facility_log();
    log.push_back(treatment_log().front());
    return log;
}

// One table row: an answer, the tool calls made before it, the part's scaffold and the research
// flag.
struct Case {
    std::string answer;
    ToolLog tool_log;
    Scaffold scaffold;
    bool research_enabled;
    std::string reason;  // empty when the answer is accepted
};

// Each row checks both that the reason matches and that ok is true exactly when the expected
// reason is empty. The streamed answer and scaffold name identify the failing row.
void expect_verdicts(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const Verdict verdict = check(c.answer, c.tool_log, c.scaffold, c.research_enabled);
        EXPECT_EQ(verdict.reason, c.reason) << c.answer << " [" << c.scaffold.name << "]";
        EXPECT_EQ(verdict.ok, c.reason.empty()) << c.answer;
    }
}

// Tool-call syntax is rejected whether or not a log exists, as is a bracketed [FOCUS] marker. A
// brace object with "name" and "query" passes, while one with "name" and "arguments" does not.
// Claims that research is off fail only when research_enabled is true, and merely mentioning
// research passes.
TEST(AnswerVerifier, RejectsLeakedSyntaxAndFalseResearchClaims) {
    // Tool-call JSON written into the prose, which is what the first two rows reject.
    const std::string call =
        R"(Call emergency_lookup: {"name": "emergency_lookup", "arguments": {}})";
    // The same sentence is rejected when research is enabled and accepted when it is not.
    const std::string disabled = "Online research is not enabled for this device.";
    expect_verdicts({
        {call, {}, GENERAL, false, "tool_syntax"},
        {call, facility_log(), FACILITY, true, "tool_syntax"},
        {"<tool_call>\nthe stroke guide", treatment_log(), TREATMENT, false, "tool_syntax"},
        {"[FOCUS] Answer THIS request now", {}, GENERAL, false, "tool_syntax"},
        {R"(I used {"name":"x", "query": 1} earlier.)", {}, GENERAL, false, ""},
        {disabled, {}, GENERAL, true, "false_research_disabled"},
        {disabled, {}, GENERAL, false, ""},
        {"Sorry, I can't run an online search right now.",
         {},
         GENERAL,
         true,
         "false_research_disabled"},
        {"The research session was useful. It found two trials.", {}, GENERAL, true, ""},
        {"Deep research is disabled here, sorry.", {}, GENERAL, true, "false_research_disabled"},
        {"The research feature is unavailable on this device.",
         {},
         GENERAL,
         true,
         "false_research_disabled"},
        {"The research feature is unavailable on this device.", {}, GENERAL, false, ""},
    });
}

// After a facility lookup, letter or placeholder names (Hospital C, City X), vague places ("the
// hospital a few blocks away") and prices absent from the log are rejected, with or without a
// thousands comma. Amounts inside Mercy's listed range pass, as does the $950 row that names
// Mercy.
TEST(AnswerVerifier, RejectsPlaceholdersAndUnlistedPricesAfterAFacilityLookup) {
    expect_verdicts({
        {"Try Hospital C on Somewhere Rd for a cheaper stay.", facility_log(), FACILITY, false,
         "fabricated_facility"},
        {"There is the hospital a few blocks away.", facility_log(), FACILITY, false,
         "fabricated_facility"},
        {"In City X prices are lower.", facility_log(), FACILITY, false, "fabricated_facility"},
        {"A stay there costs about $4,500.", facility_log(), FACILITY, false,
         "fabricated_facility"},
        {"A stay there costs about $12000.", facility_log(), FACILITY, false,
         "fabricated_facility"},
        {"Mercy Hospital lists a stroke stay at $20,000 to $30,000 cash.", facility_log(), FACILITY,
         false, ""},
        {"A visit may be $950; Mercy Hospital can confirm.", facility_log(), FACILITY, false, ""},
        // Without a facility lookup none of these tests runs.
        {"Try Hospital C on Somewhere Rd; it costs $4,500.", treatment_log(), GENERAL, false, ""},
        {"Try Hospital C on Somewhere Rd; it costs $4,500.", {}, GENERAL, false, ""},
    });
}

// Real-sounding names must be among the facilities the lookup returned. Case, apostrophes,
// registry abbreviations, sentence openers and generic words in front of a name do not matter;
// words the tool text keeps apart ("Clínica Niños Sanos — Clinic") do not make a name.
TEST(AnswerVerifier, RejectsFacilityNamesTheLookupDidNotReturn) {
    // Mixed spellings such as curly apostrophes, upper case, "Saint" and "Centre" still match.
    // "St. Mary's Medical Center", which drops "Regional", does not, and sharing the word "Seton"
    // is not enough either. Capitalised generic phrases like "Your Local Hospital" pass. The last
    // row shows the same invented name passes after a treatment lookup only.
    expect_verdicts({
        {"St. Mary's Regional Medical Center is on E Carpenter St.", facility_log(), FACILITY,
         false, ""},
        {"St. Mary’s Regional Medical Center is on E Carpenter St.", facility_log(), FACILITY,
         false, ""},
        {"Call Mercy Hospital at (217) 555-0100 before you set off.", facility_log(), FACILITY,
         false, ""},
        {"MERCY HOSPITAL is the closest one the lookup listed.", facility_log(), FACILITY, false,
         ""},
        {"Dell Seton Medical Center at the University of Texas takes trauma patients.",
         facility_log(), FACILITY, false, ""},
        {"St. Luke's Hospital and Saint Mary's Regional Medical Centre are both open.",
         facility_log(), FACILITY, false, ""},
        {"Seton Northwest Medical Center takes trauma patients too.", facility_log(), FACILITY,
         false, "fabricated_facility"},
        {"Both Mercy Hospital and Clínica Niños Sanos Clinic are listed.", facility_log(), FACILITY,
         false, "fabricated_facility"},
        {"Clínica Niños Sanos is listed; so is Mercy Hospital.", facility_log(), FACILITY, false,
         ""},
        {"Go to the hospital or an urgent care, or Your Local Hospital.", facility_log(), FACILITY,
         false, ""},
        {"Visit Urgent Care if it is minor; the Regional Medical Center is far.", facility_log(),
         FACILITY, false, ""},
        {"Sunnyvale General Hospital has a stroke unit.", facility_log(), FACILITY, false,
         "fabricated_facility"},
        {"St. Jude Medical Center is another option.", facility_log(), FACILITY, false,
         "fabricated_facility"},
        {"Try Lakeside Urgent Care on the corner.", facility_log(), FACILITY, false,
         "fabricated_facility"},
        {"Riverside Animal Shelter takes pets.", facility_log(), FACILITY, false,
         "fabricated_facility"},
        {"St. Mary's Medical Center is close.", facility_log(), FACILITY, false,
         "fabricated_facility"},
        {"Sunnyvale General Hospital has a stroke unit.", treatment_log(), TREATMENT, false, ""},
    });
}

// Bracketed template fields and hedges about what a tool returns are rejected even with no log. A
// "(Source: …)" must begin with a retrieved title: a suffix after the title is allowed but a
// reversed order is not. Straight or curly quotes around the title are ignored. "local library"
// passes only when a treatment log exists.
TEST(AnswerVerifier, RejectsTemplateFieldsAndUngroundedSources) {
    expect_verdicts({
        {"Go to [Hospital Name] at [address].", {}, GENERAL, false, "template_placeholder"},
        {"Assuming the tool returns a list, pick the first.",
         {},
         GENERAL,
         false,
         "template_placeholder"},
        {"Cool the burn with water (Source: Red Cross Manual).", treatment_log(), GENERAL, false,
         "ungrounded_citation"},
        {"Move to high ground (Source: Tsunami Survival Guide — Boat handling).", treatment_log(),
         GENERAL, false, ""},
        {"Move inland (Source: Boat handling — Tsunami Survival Guide).", treatment_log(), GENERAL,
         false, "ungrounded_citation"},
        {"Move to high ground (Source: local library).", treatment_log(), GENERAL, false, ""},
        {"Move to high ground (Source: local library).", {}, GENERAL, false, "ungrounded_citation"},
        {"Source: \"Tsunami Survival Guide\".", treatment_log(), GENERAL, false, ""},
        {"Move inland (Source: “Tsunami Survival Guide”).", treatment_log(), GENERAL, false, ""},
        {"No citation here at all.", {}, GENERAL, false, ""},
    });
}

// Under TREATMENT, "you should take" is rejected as directive language. Under FACILITY, the same
// dose is rejected until the tool text contains it, and under GENERAL with no log it passes. A
// treatment answer made only of banners or deferral is "no_guidance", but the check needs a log:
// the short row without one passes.
TEST(AnswerVerifier, MedicalAnswersNeedGuidanceNoDirectivesAndGroundedDoses) {
    const std::string ibuprofen =
        "For a headache you should take 400 mg of ibuprofen every six hours";
    // This copies the facility log and adds a note to Mercy, so "400mg" appears in the tool text
    // without a space. The ibuprofen row then passes, while the "ibuprofenate salt" row still
    // fails.
    ToolLog dosed = facility_log();
    dosed.front().result["results"][0]["note"] = "ibuprofen 400mg on the formulary";
    expect_verdicts({
        {ibuprofen, treatment_log(), TREATMENT, false, "directive_language"},
        {ibuprofen, facility_log(), FACILITY, false, "invented_dose"},
        {ibuprofen, dosed, FACILITY, false, ""},
        {"Ibuprofen comes as 400 mg of ibuprofenate salt in some packs here.", dosed, FACILITY,
         false, "invented_dose"},
        {ibuprofen, {}, GENERAL, false, ""},
        {"Take the guide's advice.", treatment_log(), TREATMENT, false, "no_guidance"},
        {"Emergency Calvadi active — 12000 resources available offline. Call 911 now.",
         treatment_log(), TREATMENT, false, "no_guidance"},
        {"— • Emergency Calvadi active — 12,000 resources available offline.\n"
         "### Consult a licensed clinician. For any life-threatening emergency, call 112.",
         treatment_log(), TREATMENT, false, "no_guidance"},
        {"Short, but nothing was retrieved.", {}, TREATMENT, false, ""},
        {"Move to high ground quickly and stay there until officials say it is safe.",
         treatment_log(), TREATMENT, false, ""},
    });
}

// Doses and cited titles with characters outside ASCII are looked up in the tools' own UTF-8
// text, not only in the escaped form.
TEST(AnswerVerifier, GroundsNonAsciiDosesAndTitlesInTheToolText) {
    // These use the FACILITY scaffold with the treatment log, so the dose check runs against the
    // guide's summary. "5 µg" is grounded there, but "5 mg" and "10 µg" are not. Titles with an em
    // dash or accents must match exactly, and citing the tool name "emergency_lookup" is accepted.
    expect_verdicts({
        {"The guide says labels may list 5 µg of vitamin B12 per dose.", treatment_log(), FACILITY,
         false, ""},
        {"The guide says labels may list 5 µg of vitamin B12 per dose, or 5 mg.", treatment_log(),
         FACILITY, false, "invented_dose"},
        {"Labels may list 10 µg of vitamin B12 per dose, says the guide.", treatment_log(),
         FACILITY, false, "invented_dose"},
        {"Get into fresh air at once (Source: CO — Carbon monoxide poisoning).", treatment_log(),
         GENERAL, false, ""},
        {"Get into fresh air at once (Source: CO — Smoke alarms).", treatment_log(), GENERAL, false,
         "ungrounded_citation"},
        {"Stay calm (Source: Guía de primeros auxilios).", treatment_log(), GENERAL, false, ""},
        {"Stay calm (Source: Guía de segundos auxilios).", treatment_log(), GENERAL, false,
         "ungrounded_citation"},
        {"Mercy Hospital and Clínica Niños Sanos are both listed (Source: emergency_lookup).",
         both_logs(), FACILITY, false, ""},
        {"Sainte-Thérèse Hospital in Joliette takes walk-ins at night.", facility_log(), FACILITY,
         false, ""},
        {"Sainte-Thérèse Medical Center in Joliette takes walk-ins.", facility_log(), FACILITY,
         false, "fabricated_facility"},
    });
}

// Blank answers, "No matches" fallbacks in any letter case, the summarising failure and the
// generic "couldn't process" reply are weak. A FACILITY answer with no tool call is weak too. A
// library answer saying nothing closely matches, given after a real lookup, is not weak, nor is a
// greeting under GENERAL.
TEST(AnswerVerifier, WeakResultsAreEmptyFallbacksOrUngrounded) {
    const ToolLog one_call = treatment_log();
    // is_weak takes a PartResult and a Scaffold, so these rows carry only the answer, the calls
    // and the expected flag.
    struct WeakCase {
        std::string answer;
        ToolLog tool_calls;
        Scaffold scaffold;
        bool weak;
    };
    const std::vector<WeakCase> cases = {
        {"  \n", one_call, TREATMENT, true},
        {"No matches for 'x'.", one_call, FACILITY, true},
        {"NO MATCHES FOR 'x'.", one_call, FACILITY, true},
        {"I gathered some results but couldn't summarise them.", one_call, TREATMENT, true},
        {"I couldn't process that. Try the direct search, or rephrase your request.",
         {},
         GENERAL,
         true},
        {"The offline first-aid library has no guidance that closely matches 'x'.", one_call,
         TREATMENT, false},
        {"Mercy Hospital is the closest.", {}, FACILITY, true},
        {"Hello! How can I help?", {}, GENERAL, false},
        {"Cool the burn under running water for 20 minutes.", one_call, TREATMENT, false},
    };
    // Only the answer and tool_calls are filled in. Every other PartResult field keeps its
    // default.
    for (const WeakCase& c : cases) {
        PartResult result;
        result.answer = c.answer;
        result.tool_calls = c.tool_calls;
        EXPECT_EQ(is_weak(result, c.scaffold), c.weak) << c.answer;
    }
}

// Part 0 is weak because no tool ran, and part 2 because its answer says the library has nothing
// for the subject. Once part 0 has a facility log and part 2 a real answer, nothing is uncovered.
// An empty result list also yields nothing, whatever the parts are.
TEST(AnswerVerifier, UncoveredListsTheWeakPartsInOrder) {
    // Each Part is the subject text, the scaffold and the intent label that refine_query puts
    // first.
    const std::vector<Part> parts = {{"stroke hospital near Boston", FACILITY, "locations"},
                                     {"hello", GENERAL, "general"},
                                     {"stroke treatment", TREATMENT, "treatment options"}};
    std::vector<PartResult> results(3);
    results[0].answer = "Go to any hospital.";  // no tool ran
    results[1].answer = "Hello!";
    results[2].answer = "The local library has no treatment guidance for 'stroke'.";
    results[2].tool_calls = treatment_log();
    EXPECT_EQ(uncovered(parts, results), (std::vector<std::size_t>{0, 2}));

    results[0].tool_calls = facility_log();
    results[2].answer = "Act FAST: call 911 (Source: Stroke).";
    EXPECT_TRUE(uncovered(parts, results).empty());
    EXPECT_TRUE(uncovered(parts, {}).empty());
}

// The subject is trimmed and joined to the intent with ": ". With an empty intent, the scaffold
// name is used, giving "treatment: burn", and a blank subject leaves only the intent. The 200
// limit counts characters, not bytes.
TEST(AnswerVerifier, RefinedQueryIsIntentThenSubjectWithinTwoHundredCharacters) {
    EXPECT_EQ(refine_query({"  stroke care costs near Boston ", FACILITY, "prices, locations"}),
              "prices, locations: stroke care costs near Boston");
    EXPECT_EQ(refine_query({"burn", TREATMENT, ""}), "treatment: burn");
    EXPECT_EQ(refine_query({"   ", FACILITY, "locations"}), "locations");

    std::string long_query;
    for (int i = 0; i < 250; ++i) long_query += "é";  // two bytes each
    // "treatment options: " is 19 characters, so 181 "é" are kept. At two bytes each that is 362
    // bytes, and the whole query comes to exactly 200 characters.
    const std::size_t subject_chars = 200 - std::string("treatment options: ").size();
    EXPECT_EQ(refine_query({long_query, TREATMENT, "treatment options"}),
              "treatment options: " + long_query.substr(0, 2 * subject_chars));
}

}  // namespace
}  // namespace calvadi::agent
