/*
 * Checks the JSON tool schemas: the offline list of three tools, the research list that appends
 * two more, the fixed key order inside each schema and its parameters, and the specific
 * properties, enums and required arguments. The later tests address schemas by position, so they
 * depend on the list order checked first.
 */
#include "agent/tools/tool_schemas.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace calvadi::agent {
namespace {

using json::Json;

// Keys are collected in iteration order. The expected orders below are not alphabetical, so these
// tests pass only if Json keeps insertion order.
std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

std::vector<std::string> names(const std::vector<Json>& schemas) {
    std::vector<std::string> out;
    // Each schema's name converts to a string here, so every schema is expected to carry a string
    // name.
    for (const Json& schema : schemas) out.push_back(schema["name"]);
    return out;
}

TEST(ToolSchemas, OfflineThenResearchToolsInOrder) {
    EXPECT_EQ(
        names(offline_tool_schemas()),
        (std::vector<std::string>{"emergency_lookup", "initiate_calvadi", "treatment_lookup"}));
    EXPECT_EQ(names(research_tool_schemas()),
              (std::vector<std::string>{"emergency_lookup", "initiate_calvadi", "treatment_lookup",
                                        "deep_research", "research_workflow"}));
}

TEST(ToolSchemas, KeysComeInTheOrderTheModelReads) {
    // The loop runs over the research list, which includes every offline schema, so all five tools
    // are checked.
    for (const Json& schema : research_tool_schemas()) {
        const std::string name = schema["name"];
        EXPECT_EQ(keys(schema),
                  (std::vector<std::string>{"type", "name", "description", "parameters"}))
            << name;
        EXPECT_EQ(schema["type"], "function");
        EXPECT_EQ(keys(schema["parameters"]),
                  (std::vector<std::string>{"type", "properties", "required"}))
            << name;
        for (const auto& [property, spec] : schema["parameters"]["properties"].items()) {
            // type always comes first, then enum if present, then description; a property with
            // neither has type alone.
            std::vector<std::string> expected = {"type"};
            if (spec.contains("enum")) expected.push_back("enum");
            if (spec.contains("description")) expected.push_back("description");
            EXPECT_EQ(keys(spec), expected) << name << "." << property;
        }
    }
}

TEST(ToolSchemas, PropertiesAndRequiredArguments) {
    const auto schemas = research_tool_schemas();
    // Index 0 is emergency_lookup; only need is required, so kind and location are optional.
    const Json& lookup = schemas[0]["parameters"];
    EXPECT_EQ(keys(lookup["properties"]), (std::vector<std::string>{"need", "kind", "location"}));
    EXPECT_EQ(lookup["properties"]["kind"]["enum"],
              Json({"hospital", "shelter", "veterinary", "emergency_resource", "guidance",
                    "survival_resource"}));
    EXPECT_EQ(lookup["required"], Json({"need"}));
    EXPECT_NE(schemas[0]["description"].get<std::string>().find("Set `kind` to narrow"),
              std::string::npos);

    // state has no description, only its type and the two allowed values.
    const Json& screen = schemas[1]["parameters"]["properties"]["state"];
    EXPECT_EQ(screen, Json({{"type", "string"}, {"enum", {"on", "off"}}}));

    const Json& treatment = schemas[2]["parameters"];
    EXPECT_EQ(keys(treatment["properties"]), (std::vector<std::string>{"condition", "k"}));
    EXPECT_EQ(treatment["properties"]["k"]["type"], "integer");
    // Indices 3 and 4 are deep_research and research_workflow, which share the same two properties
    // and both require only condition.
    for (std::size_t i = 3; i < 5; ++i) {
        EXPECT_EQ(keys(schemas[i]["parameters"]["properties"]),
                  (std::vector<std::string>{"condition", "intervention"}));
        EXPECT_EQ(schemas[i]["parameters"]["required"], Json({"condition"}));
    }
}

}  // namespace
}  // namespace calvadi::agent
