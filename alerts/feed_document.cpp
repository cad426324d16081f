#include "alerts/feed_document.h"

#include <map>
#include <pugixml.hpp>

#include "base/text.h"

namespace calvadi::alerts {

const std::string_view CV_NS = CALVADI_ALERT_NAMESPACE;

namespace {

constexpr const char* DOCTYPE_REFUSED = "alert feed declares a DOCTYPE; refused";

// The namespace declarations in scope while walking the tree: prefix ("" for the default
// namespace) to the URIs declared for it, innermost last.
class NamespaceScope {
  public:
    void enter(const pugi::xml_node& element) {
        for (const pugi::xml_attribute& attribute : element.attributes()) {
            const std::string_view name = attribute.name();
            if (name == "xmlns") {
                bindings_[""].push_back(attribute.value());
            } else if (name.starts_with("xmlns:")) {
                bindings_[std::string(name.substr(6))].push_back(attribute.value());
            }
        }
    }

    void leave(const pugi::xml_node& element) {
        for (const pugi::xml_attribute& attribute : element.attributes()) {
            const std::string_view name = attribute.name();
            if (name == "xmlns") {
                bindings_[""].pop_back();
            } else if (name.starts_with("xmlns:")) {
                bindings_[std::string(name.substr(6))].pop_back();
            }
        }
    }

    std::string_view resolve(std::string_view prefix) const {
        const auto found = bindings_.find(prefix);
        if (found == bindings_.end() || found->second.empty()) return {};
        return found->second.back();
    }

  private:
    std::map<std::string, std::vector<std::string_view>, std::less<>> bindings_;
};

bool is_signed_element(const pugi::xml_node& element, const NamespaceScope& scope) {
    const std::string_view name = element.name();
    const std::size_t colon = name.find(':');
    const std::string_view prefix = colon == std::string_view::npos ? "" : name.substr(0, colon);
    const std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
    return local == "signed" && scope.resolve(prefix) == CV_NS;
}

// The element's own text: its character data and CDATA sections, not its children's.
std::string own_text(const pugi::xml_node& element) {
    std::string text;
    for (const pugi::xml_node& child : element.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            text += child.value();
        }
    }
    return std::string(trim(text));
}

bool mentions_doctype(std::string_view document) {
    return to_lower(document).find("<!doctype") != std::string::npos;
}

}  // namespace

std::vector<std::string> signed_payloads(std::string_view document) {
    // The byte check gives the refusal its own message in every letter case; the parser's check
    // below sees declarations in other encodings (UTF-16) and after any amount of leading text.
    if (mentions_doctype(document)) throw FeedError(DOCTYPE_REFUSED);
    pugi::xml_document tree;
    const pugi::xml_parse_result parsed =
        tree.load_buffer(document.data(), document.size(),
                         pugi::parse_default | pugi::parse_doctype, pugi::encoding_auto);
    if (parsed.status == pugi::status_bad_doctype) throw FeedError(DOCTYPE_REFUSED);
    if (!parsed) {
        throw FeedError(std::string("alert feed is not well-formed XML: ") + parsed.description() +
                        " at byte " + std::to_string(parsed.offset));
    }

    // Depth-first in document order without recursion, so deep nesting cannot exhaust the stack.
    std::vector<std::string> payloads;
    NamespaceScope scope;
    pugi::xml_node node = tree.first_child();
    while (node) {
        if (node.type() == pugi::node_doctype) throw FeedError(DOCTYPE_REFUSED);
        if (node.type() == pugi::node_element) {
            scope.enter(node);
            if (is_signed_element(node, scope)) {
                std::string text = own_text(node);
                if (!text.empty()) payloads.push_back(std::move(text));
            }
            if (node.first_child()) {
                node = node.first_child();
                continue;
            }
            scope.leave(node);
        }
        // Climb until a next sibling exists, leaving each element on the way.
        while (!node.next_sibling() && node.parent() != tree) {
            node = node.parent();
            scope.leave(node);
        }
        node = node.next_sibling();
    }
    return payloads;
}

}  // namespace calvadi::alerts
