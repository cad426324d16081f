// The routing thresholds of the lexical encoder, recomputed from a labelled set of requests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "agent/scaffold.h"
#include "agent/tool_registry.h"
#include "agent/tools/tool_schemas.h"
#include "base/json_reader.h"
#include "encoder/lexical_encoder.h"
#include "encoder/text_encoder.h"

namespace calvadi::agent {
namespace {

namespace fs = std::filesystem;

// Above every confidence: the semantic pick never acts.
constexpr double NEVER = 2.0;

struct LabelledRequest {
    std::string request;
    std::string scaffold;
};

// Requests as people type them, each with the scaffold that should answer it.
std::vector<LabelledRequest> routing_set() {
    std::ifstream in(fs::path(CALVADI_SOURCE_DIR) / "tests/fixtures/agent/routing.jsonl");
    EXPECT_TRUE(in);
    std::vector<LabelledRequest> set;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        const json::Json row = json::parse_lenient(line);
        set.push_back({row.at("request"), row.at("scaffold")});
    }
    return set;
}

// The real registry's nearest-tool answers under chosen thresholds.
class WithThresholds final : public ToolIndex {
  public:
    WithThresholds(const ToolIndex& index, RoutingThresholds thresholds)
        : index_(index), thresholds_(thresholds) {}
    bool ready() const override { return index_.ready(); }
    NearestTool nearest(std::string_view text, const std::set<std::string>* among) const override {
        return index_.nearest(text, among);
    }
    RoutingThresholds thresholds() const override { return thresholds_; }

  private:
    const ToolIndex& index_;
    RoutingThresholds thresholds_;
};

// How one request routes: by keywords alone, and when the semantic pick may overrule a weak hit
// or classify a request without one, at the confidence of its nearest medical tool.
struct RoutedRequest {
    std::string expected;
    std::string by_keywords;
    std::string overruled;
    std::string classified;
    double confidence = 0.0;

    std::string at(RoutingThresholds thresholds) const {
        if (overruled != by_keywords) {
            return confidence >= thresholds.semantic_override ? overruled : by_keywords;
        }
        if (classified != by_keywords) {
            return confidence >= thresholds.semantic_min ? classified : by_keywords;
        }
        return by_keywords;
    }
};

int correct_routes(const std::vector<RoutedRequest>& routed, RoutingThresholds thresholds) {
    int correct = 0;
    for (const RoutedRequest& r : routed) correct += r.at(thresholds) == r.expected ? 1 : 0;
    return correct;
}

// The threshold with the most correct routes over the set, trying every confidence at which a
// request would change route; ties go to the higher value, so keywords keep what the set cannot
// show the semantic pick does better.
double best_threshold(const std::vector<RoutedRequest>& routed,
                      const std::function<RoutingThresholds(double)>& thresholds_at) {
    std::set<double> candidates = {NEVER};
    for (const RoutedRequest& r : routed) candidates.insert(r.confidence);
    double best = NEVER;
    int best_correct = correct_routes(routed, thresholds_at(NEVER));
    for (auto value = candidates.rbegin(); value != candidates.rend(); ++value) {
        const int correct = correct_routes(routed, thresholds_at(*value));
        if (correct > best_correct) {
            best = *value;
            best_correct = correct;
        }
    }
    return best;
}

// The lexical thresholds are the values that route the labelled set best (each chosen alone: a
// request is decided by at most one of them). When the encoder, its concept table, the tool cards,
// the keywords or the set change, this fails until the constants are recomputed.
TEST(RoutingThresholds, LexicalValuesMatchTheLabelledSet) {
    const encoder::TextEncoder encoder(std::nullopt);
    ASSERT_EQ(encoder.backend(), "lexical");
    const ToolRegistry registry(offline_tool_schemas(), &encoder);
    ASSERT_TRUE(registry.ready());
    const std::set<std::string> tools(registry.names().begin(), registry.names().end());
    const std::set<std::string> medical = {"emergency_lookup", "treatment_lookup"};

    const std::vector<LabelledRequest> set = routing_set();
    ASSERT_GE(set.size(), 80U);
    const WithThresholds may_overrule(registry, {0.0, NEVER});
    const WithThresholds may_classify(registry, {NEVER, 0.0});
    std::vector<RoutedRequest> routed;
    for (const LabelledRequest& labelled : set) {
        const std::string& text = labelled.request;
        RoutedRequest r;
        r.expected = labelled.scaffold;
        r.by_keywords = route(text, tools, nullptr).name;
        r.overruled = route(text, tools, &may_overrule).name;
        r.classified = route(text, tools, &may_classify).name;
        r.confidence = registry.nearest(text, &medical).confidence;
        routed.push_back(r);
    }

    const double override_value = best_threshold(routed, [](double v) {
        return RoutingThresholds{v, NEVER};
    });
    const double min_value = best_threshold(routed, [](double v) {
        return RoutingThresholds{NEVER, v};
    });
    EXPECT_EQ(encoder::LEXICAL_SEMANTIC_OVERRIDE, override_value)
        << "recompute LEXICAL_SEMANTIC_OVERRIDE in encoder/lexical_encoder.h";
    EXPECT_EQ(encoder::LEXICAL_SEMANTIC_MIN, min_value)
        << "recompute LEXICAL_SEMANTIC_MIN in encoder/lexical_encoder.h";

    // The registry routes with the stored values exactly as the calibration predicts.
    ASSERT_EQ(registry.thresholds().semantic_override, encoder::LEXICAL_SEMANTIC_OVERRIDE);
    ASSERT_EQ(registry.thresholds().semantic_min, encoder::LEXICAL_SEMANTIC_MIN);
    for (std::size_t i = 0; i < set.size(); ++i) {
        EXPECT_EQ(route(set[i].request, tools, &registry).name, routed[i].at(registry.thresholds()))
            << set[i].request;
    }

    const int keywords_only = correct_routes(routed, {NEVER, NEVER});
    const int onnx_values = correct_routes(routed, {SEMANTIC_OVERRIDE, SEMANTIC_MIN});
    const int calibrated = correct_routes(routed, registry.thresholds());
    RecordProperty("requests", static_cast<int>(routed.size()));
    RecordProperty("correct_keywords_only", keywords_only);
    RecordProperty("correct_onnx_values", onnx_values);
    RecordProperty("correct_calibrated", calibrated);
    EXPECT_GT(calibrated, keywords_only) << "the nearest-tool search no longer helps routing";
}

}  // namespace
}  // namespace calvadi::agent
