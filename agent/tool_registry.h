// The agent's tools with their usage cards, and the nearest-tool search over the cards.
//
// Routing and call recovery ask which tool lies closest to a text: the card texts are embedded
// once by the loaded text encoder, reduced to sign-bit signatures and compared by Hamming
// distance, as the emergency index does. The prompt uses the rendered cards directly. Without an
// encoder the registry is not ready, keyword routing carries on and the cards still render.
//
//   ToolRegistry registry(offline_tool_schemas(), &index.encoder());
//   auto [tool, confidence] = registry.nearest("my arm is bleeding badly");
//   prompt += registry.card("treatment_lookup");
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/scaffold.h"
#include "base/json_writer.h"

namespace calvadi::encoder {
class TextEncoder;
}

namespace calvadi::agent {

struct UsageCard {
    std::string purpose;
    std::string when;
    std::string call;  // the JSON call template
    std::vector<std::string> rules;
    std::vector<std::string> examples;
    std::string returns;
};

// The built-in cards, by tool name.
const std::map<std::string, UsageCard, std::less<>>& usage_cards();

// The card as the prompt shows it (at most three examples).
std::string render_card(std::string_view name, const UsageCard& card);

struct NearestTool {
    std::optional<std::string> name;
    double confidence = 0.0;
};

// What routing and recovery need of the registry; tests stand in their own.
class ToolIndex {
  public:
    virtual ~ToolIndex() = default;
    // Whether `nearest` can answer; the first call may build the index.
    virtual bool ready() const = 0;
    // The closest tool to `text` among `among` (any tool when null); (nothing, 0) when not ready.
    virtual NearestTool nearest(std::string_view text,
                                const std::set<std::string>* among = nullptr) const = 0;
    // The routing thresholds for this index's confidences.
    virtual RoutingThresholds thresholds() const = 0;
};

class ToolRegistry final : public ToolIndex {
  public:
    // `encoder` may be null and must outlive the registry. Nothing is embedded yet.
    ToolRegistry(const std::vector<json::Json>& schemas, const encoder::TextEncoder* encoder);

    bool ready() const override;
    NearestTool nearest(std::string_view text,
                        const std::set<std::string>* among = nullptr) const override;
    RoutingThresholds thresholds() const override;

    // The rendered usage card, or empty text for a tool the registry does not hold.
    std::string card(std::string_view name) const;
    // Tool names in schema order.
    const std::vector<std::string>& names() const { return names_; }

  private:
    void build_index() const;

    std::vector<std::string> names_;
    std::map<std::string, UsageCard, std::less<>> cards_;
    const encoder::TextEncoder* encoder_;
    mutable std::once_flag built_;
    mutable bool ready_ = false;
    // One 64-byte signature per name, in order, in one block so a search is one pass.
    mutable std::vector<std::uint8_t> signatures_;
};

}  // namespace calvadi::agent
