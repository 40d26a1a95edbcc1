#include "Web/kvScriptPageProducer.h"

#include <algorithm>
#include <iterator>

#include "Text/kvText.h"
#include "Web/kvLocateFileService.h"
#include "Web/kvWebExceptions.h"
#include "Web/kvWebModules.h"

namespace kv::web {

namespace {

int CountLines(std::string_view s) {
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

bool IsTagChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The params of a tag's text after its name: name=value or name="value" pairs.
TWebFields TagParams(std::string_view text) {
    TWebFields params;
    std::size_t i = 0;
    while (i < text.size() && params.Count() < 100) {
        while (i < text.size() && text[i] == ' ') ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] != '=' && text[i] != ' ') ++i;
        std::string name(text.substr(start, i - start));
        std::string value;
        if (i < text.size() && text[i] == '=') {
            ++i;
            char quote = i < text.size() && (text[i] == '"' || text[i] == '\'') ? text[i++] : ' ';
            std::size_t end = text.find(quote, i);
            if (end == std::string_view::npos) end = text.size();
            value = std::string(text.substr(i, end - i));
            i = end + 1;
        }
        if (!name.empty()) params.Add(name, value);
    }
    return params;
}

}  // namespace

TScriptPageProducer::TScriptPageProducer(TWebModule& owner) : TPageProducer(owner) {
    ScriptEngine = "JScript";
}

std::string TScriptPageProducer::TemplateName() const {
    if (!HTMLFile.empty()) return HTMLFile;
    if (auto* page = dynamic_cast<const TWebPageModule*>(&Owner()); page && HTMLDoc.empty())
        return page->PageInfo().TemplateFile;
    return "HTMLDoc";
}

std::string TScriptPageProducer::ExpandIncludes(const std::string& text, const std::string& name, TScriptLineMap& lines) {
    std::string out;
    std::vector<std::string> stack;
    Expand(text, name, 0, stack, out, lines);
    return out;
}

void TScriptPageProducer::Expand(const std::string& text, const std::string& name, int depth,
                                 std::vector<std::string>& stack, std::string& out, TScriptLineMap& lines) {
    static const std::string open = "<!-- #include file=\"";
    stack.push_back(AsciiLowerCase(name));
    int fileLine = 1;
    lines.Entries.push_back({CountLines(out) + 1, name, fileLine});
    std::size_t pos = 0;
    while (true) {
        std::size_t at = text.find(open, pos);
        std::size_t nameEnd = at == std::string::npos ? at : text.find('"', at + open.size());
        std::size_t close = nameEnd == std::string::npos ? nameEnd : text.find("-->", nameEnd);
        if (close == std::string::npos) {
            out.append(text, pos, std::string::npos);
            break;
        }
        out.append(text, pos, at - pos);
        fileLine += CountLines(std::string_view(text).substr(pos, at - pos));
        std::string file = text.substr(at + open.size(), nameEnd - at - open.size());
        if (depth + 1 > MaxIncludeDepth)
            throw EWebBrokerException(Format("Includes nested too deeply at \"%s\"", file.c_str()));
        if (std::find(stack.begin(), stack.end(), AsciiLowerCase(file)) != stack.end())
            throw EWebBrokerException(Format("The include file \"%s\" includes itself", file.c_str()));
        TWebAppComponents* app = Owner().Owner().AppComponents();
        std::unique_ptr<std::istream> stream;
        if (app && app->LocateFileService) stream = app->LocateFileService->FindStream(&Owner(), file);
        if (!stream) throw EWebBrokerException(Format("Cannot find the include file \"%s\"", file.c_str()));
        std::string included((std::istreambuf_iterator<char>(*stream)), std::istreambuf_iterator<char>());
        Expand(included, file, depth + 1, stack, out, lines);
        pos = close + 3;
        fileLine += CountLines(std::string_view(text).substr(at, pos - at));
        // A line the include ends in counts as the include's; this file's lines go on
        // from the next one.
        bool midLine = !out.empty() && out.back() != '\n';
        lines.Entries.push_back({CountLines(out) + 1 + (midLine ? 1 : 0), name, fileLine + (midLine ? 1 : 0)});
    }
    stack.pop_back();
}

std::string TScriptPageProducer::HandleTag(const std::string& tagName, const TWebFields& params) {
    std::string text;
    if (OnHTMLTag) OnHTMLTag(*this, tagName, params, text);
    return text;
}

std::string TScriptPageProducer::Content() {
    TScriptLineMap lines;
    std::string text = ExpandIncludes(TemplateText(), TemplateName(), lines);
    // Tags are cut out for calls back here, so that what they answer never reaches the
    // script compiler, and the compiled template is the same in every request.
    struct TTag {
        std::string Name;
        TWebFields Params;
    };
    std::vector<TTag> tags;
    std::string marked;
    std::size_t pos = 0;
    while (true) {
        std::size_t at = text.find("<#", pos);
        if (at == std::string::npos) break;
        std::size_t n = at + 2;
        while (n < text.size() && IsTagChar(text[n])) ++n;
        std::size_t close = text.find('>', n);
        if (n == at + 2 || close == std::string::npos || (text[n] != ' ' && text[n] != '>')) {
            marked.append(text, pos, at + 2 - pos);
            pos = at + 2;
            continue;
        }
        marked.append(text, pos, at - pos);
        tags.push_back({text.substr(at + 2, n - at - 2), TagParams(std::string_view(text).substr(n, close - n))});
        marked += "<%__kvTag(" + std::to_string(tags.size() - 1) + ")%>";
        // The tag's own line breaks stay, so the lines still match.
        marked.append(static_cast<std::size_t>(CountLines(std::string_view(text).substr(at, close - at))), '\n');
        pos = close + 1;
    }
    marked.append(text, pos, std::string::npos);

    TScriptRunInfo info;
    info.Module = &Owner();
    info.TemplateName = TemplateName();
    info.Lines = &lines;
    info.Tag = [&](int i) {
        if (i < 0 || static_cast<std::size_t>(i) >= tags.size()) return std::string();
        return HandleTag(tags[static_cast<std::size_t>(i)].Name, tags[static_cast<std::size_t>(i)].Params);
    };
    TScriptHeap& heap = TScriptHeap::Of(Owner().Owner());
    TScriptFragmentRunner& runner = CurrentScriptFragmentRunner();
    TScriptFragmentRunner previous = runner;
    runner = [&heap](const std::string& html) { return heap.RunFragment(html); };
    struct TRestore {
        TScriptFragmentRunner& r;
        TScriptFragmentRunner p;
        ~TRestore() { r = std::move(p); }
    } restore{runner, std::move(previous)};
    return heap.Run(marked, info);
}

TAdapterPageProducer::TAdapterPageProducer(TWebModule& owner) : TScriptPageProducer(owner) {}

std::string TAdapterPageProducer::Content() {
    if (OnBeforeGetContent) OnBeforeGetContent(*this);
    return TScriptPageProducer::Content();
}

std::string TAdapterPageProducer::HandleTag(const std::string& tagName, const TWebFields& params) {
    if (AsciiSameText(tagName, "STYLES")) {
        std::string html;
        if (!StylesFile.empty()) html += "<link rel=\"stylesheet\" type=\"text/css\"" + HtmlAttribute("href", StylesFile) + ">";
        if (!Styles.empty()) html += "<style type=\"text/css\">\n" + Styles + "\n</style>";
        return html;
    }
    if (AsciiSameText(tagName, "WARNINGS")) return {};  // warnings are for design time
    if (AsciiSameText(tagName, "SERVERSCRIPT")) return Components.Content(nullptr);
    return TScriptPageProducer::HandleTag(tagName, params);
}

}  // namespace kv::web
