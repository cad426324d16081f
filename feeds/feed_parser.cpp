#include "feeds/feed_parser.h"

#include <pugixml.hpp>

#include "base/text.h"
#include "base/utf8.h"

namespace calvadi::feeds {

namespace {

constexpr std::string_view ATOM_NS = "http://www.w3.org/2005/Atom";
constexpr const char* DOCTYPE_REFUSED = "feed declares a DOCTYPE; refused";
constexpr std::size_t DOCTYPE_WINDOW = 2048;
constexpr std::size_t ENTITY_WINDOW = 8192;
constexpr std::size_t MAX_FEED_TITLE = 120;
constexpr std::size_t MAX_ITEM_TITLE = 200;

bool contains_ignoring_case(std::string_view text, std::string_view needle) {
    return to_lower(text).find(needle) != std::string::npos;
}

// The quick refusal on the raw bytes; the parser's doctype nodes catch declarations anywhere else.
bool declares_doctype(std::string_view bytes) {
    const std::size_t start = bytes.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return false;
    return contains_ignoring_case(bytes.substr(start, DOCTYPE_WINDOW), "<!doctype") ||
           contains_ignoring_case(bytes.substr(0, ENTITY_WINDOW), "<!entity");
}

// Refuses a doctype node anywhere in the tree, walking depth-first without recursion so that
// deep nesting cannot exhaust the stack.
void refuse_doctype_nodes(const pugi::xml_document& tree) {
    pugi::xml_node node = tree.first_child();
    while (node) {
        if (node.type() == pugi::node_doctype) throw FeedError(DOCTYPE_REFUSED);
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (!node.next_sibling() && node.parent() != tree) node = node.parent();
        node = node.next_sibling();
    }
}

// The namespace URI of an element: its prefix resolved through the nearest `xmlns` or
// `xmlns:prefix` declaration on it or an ancestor ("" when none is in scope).
std::string_view namespace_of(const pugi::xml_node& element) {
    const std::string_view name = element.name();
    const std::size_t colon = name.find(':');
    const std::string attribute = colon == std::string_view::npos
                                      ? std::string("xmlns")
                                      : "xmlns:" + std::string(name.substr(0, colon));
    for (pugi::xml_node scope = element; scope.type() == pugi::node_element;
         scope = scope.parent()) {
        if (const pugi::xml_attribute declared = scope.attribute(attribute.c_str())) {
            return declared.value();
        }
    }
    return {};
}

bool is_element(const pugi::xml_node& node, std::string_view ns, std::string_view local) {
    if (node.type() != pugi::node_element) return false;
    const std::string_view name = node.name();
    const std::size_t colon = name.find(':');
    if (colon == std::string_view::npos) return name == local && namespace_of(node) == ns;
    // A prefixed name is never in no namespace: an undeclared prefix matches nothing.
    return !ns.empty() && name.substr(colon + 1) == local && namespace_of(node) == ns;
}

pugi::xml_node child_element(const pugi::xml_node& parent, std::string_view ns,
                             std::string_view local) {
    for (const pugi::xml_node& child : parent.children()) {
        if (is_element(child, ns, local)) return child;
    }
    return {};
}

// The element's direct text: its character data and CDATA sections, not its children's.
std::string own_text(const pugi::xml_node& element) {
    std::string text;
    for (const pugi::xml_node& child : element.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            text += child.value();
        }
    }
    return text;
}

std::string child_text(const pugi::xml_node& parent, std::string_view ns, std::string_view local) {
    return own_text(child_element(parent, ns, local));
}

// Text shown as given (a date, an address) still has to be well-formed UTF-8 to reach the page.
std::string trimmed_text(std::string_view text) { return replace_invalid_utf8(trim(text)); }

std::string web_link(std::string_view link) {
    const std::string lower = to_lower(link.substr(0, 8));
    const bool web = lower.starts_with("http://") || lower.starts_with("https://");
    return web ? trimmed_text(link) : std::string();
}

Json make_item(std::string_view title, std::string_view link, std::string_view summary,
               std::string_view published, std::string_view source_url) {
    return Json{{"title", clean_text(title, MAX_ITEM_TITLE)},
                {"link", web_link(trim(link))},
                {"summary", clean_text(summary)},
                {"published", trimmed_text(published)},
                {"source_url", std::string(source_url)},
                {"verified", false}};
}

Json parse_rss(const pugi::xml_node& channel, std::string_view source_url) {
    Json items = Json::array();
    for (const pugi::xml_node& item : channel.children()) {
        if (items.size() == MAX_ITEMS) break;
        if (!is_element(item, "", "item")) continue;
        items.push_back(make_item(child_text(item, "", "title"), child_text(item, "", "link"),
                                  child_text(item, "", "description"),
                                  child_text(item, "", "pubDate"), source_url));
    }
    return Json{{"title", clean_text(child_text(channel, "", "title"), MAX_FEED_TITLE)},
                {"items", std::move(items)}};
}

// The href of the entry's first link that is an alternate (rel absent or "alternate") and has one.
std::string_view alternate_link(const pugi::xml_node& entry) {
    for (const pugi::xml_node& link : entry.children()) {
        if (!is_element(link, ATOM_NS, "link")) continue;
        const pugi::xml_attribute rel = link.attribute("rel");
        const pugi::xml_attribute href = link.attribute("href");
        if ((!rel || std::string_view(rel.value()) == "alternate") && href) return href.value();
    }
    return {};
}

Json parse_atom(const pugi::xml_node& feed, std::string_view source_url) {
    Json items = Json::array();
    for (const pugi::xml_node& entry : feed.children()) {
        if (items.size() == MAX_ITEMS) break;
        if (!is_element(entry, ATOM_NS, "entry")) continue;
        const pugi::xml_node summary = child_element(entry, ATOM_NS, "summary");
        const std::string summary_text =
            summary ? own_text(summary) : child_text(entry, ATOM_NS, "content");
        items.push_back(make_item(child_text(entry, ATOM_NS, "title"), alternate_link(entry),
                                  summary_text, child_text(entry, ATOM_NS, "updated"),
                                  source_url));
    }
    return Json{{"title", clean_text(child_text(feed, ATOM_NS, "title"), MAX_FEED_TITLE)},
                {"items", std::move(items)}};
}

}  // namespace

Json parse_feed(std::string_view bytes, std::string_view source_url) {
    if (declares_doctype(bytes)) throw FeedError(DOCTYPE_REFUSED);
    // pugixml reads no DTD and expands only the five predefined entities and character
    // references; its parser and its teardown do not recurse on nesting depth. Doctypes are kept
    // as nodes so that one anywhere in the document can be refused.
    pugi::xml_document tree;
    const pugi::xml_parse_result parsed =
        tree.load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_doctype,
                         pugi::encoding_auto);
    if (parsed.status == pugi::status_bad_doctype) throw FeedError(DOCTYPE_REFUSED);
    if (!parsed) {
        throw FeedError(std::string("not valid XML: ") + parsed.description() + " at byte " +
                        std::to_string(parsed.offset));
    }
    refuse_doctype_nodes(tree);

    const pugi::xml_node root = tree.document_element();
    if (const pugi::xml_node channel = child_element(root, "", "channel")) {
        return parse_rss(channel, source_url);
    }
    if (is_element(root, ATOM_NS, "feed")) return parse_atom(root, source_url);
    throw FeedError("not an RSS or Atom feed");
}

}  // namespace calvadi::feeds
