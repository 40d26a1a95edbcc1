// XML of Help 2 files (the collection file ".hxc" and the table of contents ".hxt"),
// parsed from bytes with libxml2: without the network, without loading external DTDs
// and without substituting entities into the tree.
#pragma once

#include <memory>
#include <string_view>

#include <libxml/tree.h>

#include "kvFormatIntf.h"

namespace kv {

struct TkvXmlDocFree {
    void operator()(xmlDoc* Doc) const noexcept;
};
using TkvXmlDocument = std::unique_ptr<xmlDoc, TkvXmlDocFree>;

// The document of Bytes. Raises EParseFileError naming FileName when they are not
// well-formed XML.
TkvXmlDocument ParseHxSXml(std::string_view Bytes, const WideString& FileName);

// The element's name as written (with its prefix, if any).
std::string QualifiedName(const xmlNode* Node);

// The first element of the document, in document order, named Name; or none.
const xmlNode* FirstElementNamed(const xmlDoc* Doc, std::string_view Name);

// The value of the element's attribute named Name as written (a default that a DTD
// would give does not count). False when the element has no such attribute.
bool ElementAttribute(const xmlNode* Element, std::string_view Name, WideString& Value);

// The element children of Node, in document order.
template <class F>
void ForEachElementChild(const xmlNode* Node, F&& Visit) {
    for (const xmlNode* c = Node->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) Visit(c);
}

}  // namespace kv
