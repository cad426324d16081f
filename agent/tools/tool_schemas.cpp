#include "agent/tools/tool_schemas.h"

#include <string>
#include <utility>

namespace calvadi::agent {
namespace {

using json::Json;

struct Property {
    std::string name;
    std::string type;
    std::vector<std::string> choices;  // the "enum", when the value is one of a fixed set
    std::string description;           // none when empty
};

Json schema(const std::string& name, const std::string& description,
            const std::vector<Property>& properties, const std::vector<std::string>& required) {
    Json props = Json::object();
    for (const Property& p : properties) {
        Json property = {{"type", p.type}};
        if (!p.choices.empty()) property["enum"] = p.choices;
        if (!p.description.empty()) property["description"] = p.description;
        props[p.name] = std::move(property);
    }
    return Json{
        {"type", "function"},
        {"name", name},
        {"description", description},
        {"parameters", {{"type", "object"}, {"properties", props}, {"required", required}}},
    };
}

Json emergency_lookup_schema() {
    return schema(
        "emergency_lookup",
        "Search the OFFLINE emergency knowledge base and read the result back to the user. Use "
        "to find: the nearest HOSPITAL, a fallout SHELTER, a VETERINARY / animal-emergency clinic "
        "(pets, animals, '24/7 vet'), other EMERGENCY RESOURCES (FEMA, poison control, "
        "search-and-rescue, disaster relief), survival/preparedness guides, or disaster/first-aid "
        "GUIDANCE (CPR, bleeding, burns, etc.). Set `kind` to narrow the search. For a shelter "
        "with a known position, pass `location` as 'lat,lon' for a true distance sort.",
        {
            {"need",
             "string",
             {},
             "What is needed, e.g. 'stroke', 'how to stop bleeding', 'nearest shelter', "
             "'emergency vet for my dog', 'poison control'"},
            {"kind",
             "string",
             {"hospital", "shelter", "veterinary", "emergency_resource", "guidance",
              "survival_resource"},
             "Limit to one resource type (optional)."},
            {"location", "string", {}, "Manual location: a city/country, or 'lat,lon'."},
        },
        {"need"});
}

Json initiate_calvadi_schema() {
    return schema(
        "initiate_calvadi",
        "Turn the full-screen offline emergency screen on or off. Call with state='on' when the "
        "user says 'Initiate Calvadi' or asks for emergency/disaster help; state='off' to close "
        "it. Always remind the user to call local emergency services (911/112) for "
        "life-threatening situations.",
        {{"state", "string", {"on", "off"}, ""}}, {"state"});
}

Json treatment_lookup_schema() {
    return schema(
        "treatment_lookup",
        "Search Calvadi's OFFLINE first-aid and treatment library — an authored, license-clean "
        "corpus of self-contained disaster and first-aid guides — for how to treat a condition or "
        "injury: bleeding, burns, crush injury and entrapment, heat illness, dehydration, unsafe "
        "water, wound care, etc. Returns cited guidance passages with document links. RELAY the "
        "returned steps and cite ONLY the source names the tool actually returned — never add "
        "steps, drugs, doses, or source names of your own. This is ESTABLISHED guidance only.",
        {
            {"condition",
             "string",
             {},
             "The condition or injury to treat, e.g. 'severe bleeding', 'burn', 'heat "
             "exhaustion'."},
            {"k", "integer", {}, "Max passages to return (default 5)."},
        },
        {"condition"});
}

Json deep_research_schema() {
    return schema(
        "deep_research",
        "ONLINE search of public medical research (PubMed, Europe PMC, ClinicalTrials.gov) for "
        "advanced or investigational treatments of a condition. If this tool is in your list, "
        "online research IS enabled — call it; never tell the user research is unavailable. Build "
        "the query from GENERIC medical terms only — NEVER include the user's name, age, "
        "location, or any personal detail. Results are research literature, NOT approved "
        "therapy: keep each item's evidence label and present findings as investigational.",
        {
            {"condition",
             "string",
             {},
             "Medical condition, generic terms only, e.g. 'treatment-resistant epilepsy'."},
            {"intervention",
             "string",
             {},
             "Optional therapy or drug of interest, e.g. 'ketogenic diet'."},
        },
        {"condition"});
}

Json research_workflow_schema() {
    return schema(
        "research_workflow",
        "ONLINE deep-research workflow for a condition: plans a set of research questions, runs "
        "multiple public-database searches (PubMed, Europe PMC, ClinicalTrials.gov) concurrently, "
        "ranks findings by evidence strength and regulatory status, and returns a cited EVIDENCE "
        "SUMMARY. Use this (over deep_research) when the user wants a thorough, well-rounded "
        "review of current treatment evidence. If this tool is in your list, online research IS "
        "enabled — call it; never claim research is unavailable. Build the query from GENERIC "
        "medical terms only — NEVER include the user's name, age, location, or any personal "
        "detail. The result is decision support, NOT a recommendation: relay it as evidence at "
        "varying levels and tell the user to consult a licensed clinician.",
        {
            {"condition",
             "string",
             {},
             "Medical condition, generic terms only, e.g. 'treatment-resistant depression'."},
            {"intervention", "string", {}, "Optional therapy or drug of interest to focus on."},
        },
        {"condition"});
}

}  // namespace

std::vector<json::Json> offline_tool_schemas() {
    return {emergency_lookup_schema(), initiate_calvadi_schema(), treatment_lookup_schema()};
}

std::vector<json::Json> research_tool_schemas() {
    std::vector<json::Json> schemas = offline_tool_schemas();
    schemas.push_back(deep_research_schema());
    schemas.push_back(research_workflow_schema());
    return schemas;
}

}  // namespace calvadi::agent
