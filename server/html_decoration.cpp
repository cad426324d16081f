#include "server/html_decoration.h"

#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <libxml/tree.h>

#include <climits>
#include <memory>

#include "emergency/guidance_library.h"

namespace calvadi::server {
namespace {

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct OutputClose {
    void operator()(xmlOutputBuffer* out) const { xmlOutputBufferClose(out); }
};

const xmlChar* name_of(const char* name) { return reinterpret_cast<const xmlChar*>(name); }

bool named(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && xmlStrcasecmp(node->name, name_of(name)) == 0;
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// The element's text pieces, each trimmed, joined by single blanks.
void append_pieces(const xmlNode* node, std::string& out) {
    for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
        if (child->type == XML_TEXT_NODE && child->content != nullptr) {
            const std::string_view piece = trimmed(reinterpret_cast<const char*>(child->content));
            if (piece.empty()) continue;
            if (!out.empty()) out += ' ';
            out += piece;
        } else if (child->type == XML_ELEMENT_NODE) {
            append_pieces(child, out);
        }
    }
}

// Headings that carry no id get the one section links point at; written ids are kept.
bool add_heading_ids(xmlNode* node) {
    for (; node != nullptr; node = node->next) {
        if ((named(node, "h2") || named(node, "h3")) && !xmlHasProp(node, name_of("id"))) {
            std::string text;
            append_pieces(node, text);
            const std::string id = emergency::heading_id(text);
            if (xmlSetProp(node, name_of("id"), name_of(id.c_str())) == nullptr) return false;
        }
        if (!add_heading_ids(node->children)) return false;
    }
    return true;
}

xmlNode* find_element(xmlNode* node, const char* name) {
    for (; node != nullptr; node = node->next) {
        if (named(node, name)) return node;
        if (xmlNode* found = find_element(node->children, name)) return found;
    }
    return nullptr;
}

// Serialised with the characters as they are: the default HTML output would turn every
// non-ASCII character into an entity.
std::optional<std::string> serialise(xmlDoc* doc) {
    std::unique_ptr<xmlOutputBuffer, OutputClose> out(xmlAllocOutputBuffer(nullptr));
    if (!out) return std::nullopt;
    htmlDocContentDumpFormatOutput(out.get(), doc, "UTF-8", 0);
    if (xmlOutputBufferFlush(out.get()) < 0 || out->error != 0) return std::nullopt;
    const xmlChar* content = xmlOutputBufferGetContent(out.get());
    if (content == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(content), xmlOutputBufferGetSize(out.get()));
}

}  // namespace

std::optional<std::string> decorate_document(std::string_view html) {
    if (html.empty() || html.size() > INT_MAX) return std::nullopt;
    std::unique_ptr<xmlDoc, DocFree> doc(htmlReadMemory(
        html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
        HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NODEFDTD));
    if (!doc) return std::nullopt;
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (root == nullptr) return std::nullopt;

    if (!add_heading_ids(root)) return std::nullopt;
    xmlNode* head = find_element(root, "head");
    xmlNode* style = xmlNewDocNode(doc.get(), nullptr, name_of("style"), nullptr);
    if (style == nullptr) return std::nullopt;
    xmlNodeAddContent(style, name_of(DOCUMENT_STYLE));
    xmlAddChild(head != nullptr ? head : root, style);
    return serialise(doc.get());
}

}  // namespace calvadi::server
