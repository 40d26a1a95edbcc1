#include "kvXPath.h"

#include <sys/stat.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include "Text/kvText.h"

namespace kv {

namespace {

// Files are read without the network, without loading external DTDs and without
// substituting entities; parse errors and warnings are not printed.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

void IgnoreError(void*, xmlErrorPtr) {}

void InitLibxml() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct ContextFree {
    void operator()(xmlXPathContext* c) const { xmlXPathFreeContext(c); }
};
struct ObjectFree {
    void operator()(xmlXPathObject* o) const { xmlXPathFreeObject(o); }
};
struct XmlCharFree {
    void operator()(xmlChar* s) const { xmlFree(s); }
};

std::u16string XmlToWide(const xmlChar* text) {
    return text ? Utf8ToWide(reinterpret_cast<const char*>(text)) : std::u16string();
}

}  // namespace

// The parser context, made once per evaluator and reused for every parse.
struct TkvXPathEvaluator::Parser {
    Parser() : context(xmlNewParserCtxt()) {}
    ~Parser() {
        if (context) xmlFreeParserCtxt(context);
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // The document of the file, or null when it cannot be read or is not well-formed.
    std::unique_ptr<xmlDoc, DocFree> Parse(const std::filesystem::path& file) {
        if (!context) return nullptr;
        xmlCtxtReset(context);
        xmlDoc* doc = xmlCtxtReadFile(context, file.c_str(), nullptr, kParseOptions);
        if (doc && !context->wellFormed) {
            xmlFreeDoc(doc);
            doc = nullptr;
        }
        return std::unique_ptr<xmlDoc, DocFree>(doc);
    }

    xmlParserCtxt* context;
};

namespace {

// Evaluates an expression over a document; null for an invalid expression.
std::unique_ptr<xmlXPathObject, ObjectFree> Evaluate(xmlDoc* doc, std::string_view expression) {
    std::unique_ptr<xmlXPathContext, ContextFree> context(xmlXPathNewContext(doc));
    if (!context) return nullptr;
    context->error = IgnoreError;
    std::string text(expression);
    if (text.find('\0') != std::string::npos) return nullptr;
    return std::unique_ptr<xmlXPathObject, ObjectFree>(
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(text.c_str()), context.get()));
}

// The check scope open on this thread: its id (0 when none) and the checkers that have
// looked at their files in it.
struct ThreadCheckScope {
    std::uint64_t id = 0;
    std::vector<const void*> checked;
};
thread_local ThreadCheckScope threadScope;
std::atomic<std::uint64_t> lastScopeId{0};

}  // namespace

TkvFileCheckScope::TkvFileCheckScope() : id_(0) {
    if (threadScope.id != 0) return;
    id_ = lastScopeId.fetch_add(1, std::memory_order_relaxed) + 1;
    threadScope.id = id_;
    threadScope.checked.clear();
}

TkvFileCheckScope::~TkvFileCheckScope() {
    if (id_ == 0 || threadScope.id != id_) return;
    threadScope.id = 0;
    threadScope.checked.clear();
}

bool TkvFileCheckScope::CheckedBefore(const void* Checker) {
    if (threadScope.id == 0) return false;
    for (const void* checked : threadScope.checked)
        if (checked == Checker) return true;
    threadScope.checked.push_back(Checker);
    return false;
}

TkvXPathEvaluator::TkvXPathEvaluator(std::filesystem::path fileName) : fileName_(std::move(fileName)) {
    InitLibxml();
}

TkvXPathEvaluator::~TkvXPathEvaluator() = default;

TkvXPathEvaluator::FileState TkvXPathEvaluator::CurrentFileState() const {
    struct stat st {};
    if (::stat(fileName_.c_str(), &st) != 0) return {};
    return FileState{true, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                     static_cast<std::int64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino)};
}

void TkvXPathEvaluator::CheckFileState() {
    if (TkvFileCheckScope::CheckedBefore(this) && seen_) return;
    FileState now = CurrentFileState();
    if (!seen_ || !(now == fileAge_)) {
        seen_ = true;
        fileAge_ = now;
        strings_.clear();
        lists_.clear();
        rows_.clear();
    }
}

std::u16string TkvXPathEvaluator::EvaluateString(std::string_view expression) {
    std::lock_guard guard(lock_);
    CheckFileState();
    std::string key(expression);
    if (auto it = strings_.find(key); it != strings_.end()) return it->second;

    std::u16string value;
    try {
        if (!parser_) parser_ = std::make_unique<Parser>();
        parseCount_.fetch_add(1, std::memory_order_relaxed);
        if (auto doc = parser_->Parse(fileName_)) {
            if (auto result = Evaluate(doc.get(), expression)) {
                std::unique_ptr<xmlChar, XmlCharFree> text(xmlXPathCastToString(result.get()));
                value = XmlToWide(text.get());
            }
        }
    } catch (...) {
        value.clear();
    }
    strings_.emplace(std::move(key), value);
    return value;
}

std::unique_ptr<TStringList> TkvXPathEvaluator::EvaluateList(std::string_view expression, TDuplicates duplicates) {
    auto list = std::make_unique<TStringList>();
    bool accept = duplicates == TDuplicates::dupAccept;
    if (!accept) {
        list->SetDuplicates(TDuplicates::dupIgnore);
        list->SetSorted(true);
    }
    std::lock_guard guard(lock_);
    CheckFileState();
    std::string key = std::string(expression) + ":" + (accept ? "1" : "0");
    if (auto it = lists_.find(key); it != lists_.end()) {
        for (const auto& line : it->second) list->Add(line);
        return list;
    }

    std::vector<std::string> values;
    try {
        if (!parser_) parser_ = std::make_unique<Parser>();
        parseCount_.fetch_add(1, std::memory_order_relaxed);
        if (auto doc = parser_->Parse(fileName_)) {
            auto result = Evaluate(doc.get(), expression);
            if (result && result->type == XPATH_NODESET && result->nodesetval) {
                xmlNodeSet* nodes = result->nodesetval;
                for (int i = 0; i < nodes->nodeNr; ++i) {
                    std::unique_ptr<xmlChar, XmlCharFree> text(xmlXPathCastNodeToString(nodes->nodeTab[i]));
                    values.push_back(WideToAnsi(XmlToWide(text.get())));
                }
            }
        }
        for (const auto& value : values) list->Add(value);
        values.clear();
        for (int i = 0; i < list->Count(); ++i) values.push_back((*list)[i]);
    } catch (...) {
        list->Clear();
        values.clear();
    }
    lists_.emplace(std::move(key), std::move(values));
    return list;
}

std::shared_ptr<const TkvAttributeRows> TkvXPathEvaluator::EvaluateAttributes(std::string_view expression,
                                                                             const std::vector<std::string>& names) {
    std::lock_guard guard(lock_);
    CheckFileState();
    std::string key = std::string(expression) + ":@";
    for (const auto& name : names) key += name + ",";
    if (auto it = rows_.find(key); it != rows_.end()) return it->second;

    auto rows = std::make_shared<TkvAttributeRows>();
    try {
        if (!parser_) parser_ = std::make_unique<Parser>();
        parseCount_.fetch_add(1, std::memory_order_relaxed);
        if (auto doc = parser_->Parse(fileName_)) {
            auto result = Evaluate(doc.get(), expression);
            xmlNodeSet* nodes = result && result->type == XPATH_NODESET ? result->nodesetval : nullptr;
            for (int i = 0; nodes && i < nodes->nodeNr; ++i) {
                xmlNode* node = nodes->nodeTab[i];
                if (!node || node->type != XML_ELEMENT_NODE) continue;
                TkvAttributeRow& row = rows->emplace_back(names.size());
                for (std::size_t n = 0; n < names.size(); ++n) {
                    const auto* name = reinterpret_cast<const xmlChar*>(names[n].c_str());
                    if (!xmlHasProp(node, name)) continue;
                    std::unique_ptr<xmlChar, XmlCharFree> text(xmlGetProp(node, name));
                    row[n] = XmlToWide(text.get());
                }
            }
        }
    } catch (...) {
        rows->clear();
    }
    std::shared_ptr<const TkvAttributeRows> answer = std::move(rows);
    rows_.emplace(std::move(key), answer);
    return answer;
}

}  // namespace kv
