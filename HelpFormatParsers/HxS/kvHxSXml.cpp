#include "kvHxSXml.h"

#include <climits>
#include <mutex>
#include <vector>

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include "Text/kvText.h"

namespace kv {

namespace {

constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

void InitLibxml() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

struct ContextFree {
    void operator()(xmlParserCtxt* c) const noexcept { xmlFreeParserCtxt(c); }
};

[[noreturn]] void RaiseNotWellFormed(const WideString& FileName, const char* Why) {
    std::string why = Why ? Why : "no document";
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    throw EParseFileError(
        Format("The XML file \"%s\" is not well-formed: %s", WideToUtf8(FileName).c_str(), why.c_str()));
}

// An element's or attribute's name with its prefix.
template <class T>
std::string NameWithPrefix(const T* Item) {
    std::string name = Item->name ? reinterpret_cast<const char*>(Item->name) : "";
    if (Item->ns && Item->ns->prefix) name = reinterpret_cast<const char*>(Item->ns->prefix) + (":" + name);
    return name;
}

}  // namespace

void TkvXmlDocFree::operator()(xmlDoc* Doc) const noexcept { xmlFreeDoc(Doc); }

TkvXmlDocument ParseHxSXml(std::string_view Bytes, const WideString& FileName) {
    InitLibxml();
    if (Bytes.size() > static_cast<std::size_t>(INT_MAX)) RaiseNotWellFormed(FileName, "the file is too large");
    std::unique_ptr<xmlParserCtxt, ContextFree> context(xmlNewParserCtxt());
    if (!context) throw EOutOfMemory("Out of memory");
    TkvXmlDocument doc(xmlCtxtReadMemory(context.get(), Bytes.data(), static_cast<int>(Bytes.size()), nullptr,
                                         nullptr, kParseOptions));
    if (!doc || !context->wellFormed) {
        const xmlError* error = xmlCtxtGetLastError(context.get());
        RaiseNotWellFormed(FileName, error ? error->message : nullptr);
    }
    return doc;
}

std::string QualifiedName(const xmlNode* Node) { return NameWithPrefix(Node); }

const xmlNode* FirstElementNamed(const xmlDoc* Doc, std::string_view Name) {
    const xmlNode* root = xmlDocGetRootElement(Doc);
    if (!root) return nullptr;
    std::vector<const xmlNode*> stack{root};  // the walk keeps its own stack: no recursion
    while (!stack.empty()) {
        const xmlNode* n = stack.back();
        stack.pop_back();
        if (QualifiedName(n) == Name) return n;
        std::vector<const xmlNode*> children;
        ForEachElementChild(n, [&](const xmlNode* c) { children.push_back(c); });
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    return nullptr;
}

bool ElementAttribute(const xmlNode* Element, std::string_view Name, WideString& Value) {
    for (const xmlAttr* a = Element->properties; a; a = a->next) {
        if (NameWithPrefix(a) != Name) continue;
        xmlChar* text = xmlNodeListGetString(Element->doc, a->children, 1);
        Value = text ? Utf8ToWide(reinterpret_cast<const char*>(text)) : WideString();
        xmlFree(text);
        return true;
    }
    return false;
}

}  // namespace kv
