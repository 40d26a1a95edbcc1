// Text of libxml2 nodes, read without expanding entity references: an element answers
// the text and CDATA of all its descendants, an attribute its value, any other node its
// own content. References to entities that a document declares for itself add nothing,
// so a document cannot grow its text through them; the parser has already replaced
// character references and the predefined entities.
#pragma once

#include <string>

struct _xmlNode;

namespace kv {

// Initialises the parser once for the process, before threads parse side by side.
void XmlInitOnce();

std::string XmlNodeText(const _xmlNode* node);
// The value of the named attribute of an element; nothing when it has none.
bool XmlAttributeText(const _xmlNode* element, const char* name, std::string& value);

}  // namespace kv
