#include "Data/kvXmlNodes.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <mutex>

namespace kv {

namespace {

void AppendText(const xmlNode* node, std::string& text) {
    // Walks the subtree without recursion: a deeply nested document cannot run the
    // stack out.
    const xmlNode* top = node;
    const xmlNode* n = node->children;
    while (n) {
        if ((n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) && n->content)
            text += reinterpret_cast<const char*>(n->content);
        if (n->type == XML_ELEMENT_NODE && n->children) {
            n = n->children;
            continue;
        }
        while (n && n != top && !n->next) n = n->parent;
        if (!n || n == top) break;
        n = n->next;
    }
}

}  // namespace

void XmlInitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

std::string XmlNodeText(const xmlNode* node) {
    std::string text;
    if (!node) return text;
    switch (node->type) {
        case XML_ELEMENT_NODE:
        case XML_ATTRIBUTE_NODE:
        case XML_DOCUMENT_NODE:
            AppendText(node, text);
            break;
        default:
            if (node->content) text = reinterpret_cast<const char*>(node->content);
            break;
    }
    return text;
}

bool XmlAttributeText(const xmlNode* element, const char* name, std::string& value) {
    if (!element || element->type != XML_ELEMENT_NODE) return false;
    for (const xmlAttr* a = element->properties; a; a = a->next) {
        if (xmlStrcmp(a->name, reinterpret_cast<const xmlChar*>(name)) != 0) continue;
        value = XmlNodeText(reinterpret_cast<const xmlNode*>(a));
        return true;
    }
    return false;
}

}  // namespace kv
