// Server-side script of page templates, run by Duktape.
//
// A template is compiled once per heap into a function: its text runs become
// Response.Write calls of string literals, "<%= e %>" writes e, "<% c %>" is code, and
// each "<#TAG>" calls back into the producer. The generated code keeps the template's
// lines, so an error names the template line. Data reaches the page only through
// native calls (field values, tags, components), never through the compiler.
//
// The heap of a module set is made on first use, with a fatal handler and protected
// calls only. The script sees Response, Request, Application, Page, Pages, Session,
// EndUser, Modules, the adapters of the current page module as globals, Enumerator and
// HTMLEncode. An error raises EScriptError (template, line, message); an exception
// outside the project's family raised by a native call goes on as it is.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kv::web {

class TWebModule;
class TWebModuleList;

// Where the lines of an expanded template came from: from `line` (1 first) of the
// expanded text on, lines of `file` from `fileLine` on.
struct TScriptLineMap {
    struct Entry {
        int Line;
        std::string File;
        int FileLine;
    };
    std::vector<Entry> Entries;
    // The file and line of an expanded line.
    std::pair<std::string, int> Locate(int line) const;
};

// One run of a template: the module it runs for, and the producer's tags.
struct TScriptRunInfo {
    TWebModule* Module = nullptr;
    std::string TemplateName;
    const TScriptLineMap* Lines = nullptr;
    // Writes the replacement of tag `index` of the template.
    std::function<std::string(int index)> Tag;
};

class TScriptHeap {
public:
    TScriptHeap();
    ~TScriptHeap();
    TScriptHeap(const TScriptHeap&) = delete;
    TScriptHeap& operator=(const TScriptHeap&) = delete;

    // Runs a template whose tags are already cut out: `text` holds "<%__kvTag(i)%>" in
    // their places. Answers the page. The compiled function is kept for the same text.
    std::string Run(const std::string& text, const TScriptRunInfo& info);
    // Runs script blocks of a fragment inside the current run (a component's HTML).
    std::string RunFragment(const std::string& text);
    // Templates compiled so far.
    int CompiledCount() const;

    // The heap of the module set, made on first use.
    static TScriptHeap& Of(TWebModuleList& modules);

    struct TImpl;

private:
    std::unique_ptr<TImpl> impl_;
};

// The template as script source: the code of the function body.
std::string CompileTemplateSource(const std::string& text);

}  // namespace kv::web
