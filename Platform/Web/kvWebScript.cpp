/*
 * Turns page templates into script functions and runs them in a Duktape heap that belongs to a
 * module set. Run compiles a template once, keeps the function in the heap's global stash under a
 * number, and calls it; the native functions then append to the output of the current run, found
 * through the thread-local tRun. Adapters cross into script as integer handles into a list that
 * nested runs share. A C++ exception in a native call becomes a script error, and when the run
 * ends the caller gets EScriptError or the kept original exception.
 */
#include "Web/kvWebScript.h"

#include <duktape.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <unordered_map>

#include "Sys/kvSysUtils.h"
#include "Text/kvText.h"
#include "Web/kvAdapterDispatcher.h"
#include "Web/kvImageProducer.h"
#include "Web/kvWebAdapters.h"
#include "Web/kvWebContext.h"
#include "Web/kvWebEndUser.h"
#include "Web/kvWebExceptions.h"
#include "Web/kvWebModules.h"
#include "Web/kvWebRequest.h"
#include "Web/kvWebSessions.h"

namespace kv::web {

namespace {

// Script source that the constructor evaluates once in each new heap, after the natives are in
// place. Run depends on it for the global function __kvBegin, which is not among the natives.
const char* const Prelude =
#include "Web/kvWebScriptPrelude.inc"
    ;

constexpr const char* TemplateFileName = "template";

// One run of a template on the calling thread; runs nest (a component's script block
// inside the template's run).
struct TRun {
    const TScriptRunInfo* Info = nullptr;
    std::string Out;
    std::vector<TAdapter*> OwnHandles;
    std::vector<TAdapter*>* Handles = &OwnHandles;  // a nested run shares its outer run's
    std::exception_ptr Foreign;  // an exception outside the project's family
};
// The innermost run of this thread, null outside a run. TScriptHeap::Run sets it and restores the
// outer one on every way out.
thread_local TRun* tRun = nullptr;
// Holds an error's text for duk_error, which does not return, so the text cannot sit in an object
// that needs a destructor.
thread_local char tError[1024];

// Duktape must not get control back from its fatal error handler, so the process ends here.
[[noreturn]] void Fatal(void*, const char* message) {
    std::fprintf(stderr, "script engine: fatal error: %s\n", message ? message : "");
    std::abort();
}

// Valid only inside a run: a native called while the prelude is being evaluated would find a null
// tRun.
TRun& Run() {
    return *tRun;
}

TWebModuleList& Modules() {
    return Run().Info->Module->Owner();
}

// Runs a native call's C++ body; an exception becomes a script error once every C++
// object of the body is gone (the engine's errors unwind without destructors). A
// refused request (a full sessions table) ends the script and is answered with its
// status, as it would be outside a script.
template <class F>
duk_ret_t Guard(duk_context* ctx, F body) {
    try {
        return body();
    } catch (const EWebRequestRefused& e) {
        // Kept so that TScriptHeap::Run can throw this same exception again with its status code,
        // even if the script catches the error made below. Only the first such exception of a run
        // is kept.
        if (tRun && !tRun->Foreign) tRun->Foreign = std::current_exception();
        std::snprintf(tError, sizeof tError, "%s", e.what());
    } catch (const Exception& e) {
        std::snprintf(tError, sizeof tError, "%s", e.what());
    } catch (...) {
        if (tRun && !tRun->Foreign) tRun->Foreign = std::current_exception();
        std::snprintf(tError, sizeof tError, "native call failed");
    }
    return duk_error(ctx, DUK_ERR_ERROR, "%s", tError);
}

std::string Arg(duk_context* ctx, duk_idx_t i) {
    // A missing argument reads as an empty string instead of the word undefined or null.
    if (duk_is_undefined(ctx, i) || duk_is_null(ctx, i)) return {};
    duk_size_t n = 0;
    const char* s = duk_safe_to_lstring(ctx, i, &n);
    return std::string(s, n);
}

void PushString(duk_context* ctx, const std::string& s) {
    duk_push_lstring(ctx, s.data(), s.size());
}

void PushStrings(duk_context* ctx, const std::vector<std::string>& items) {
    duk_idx_t arr = duk_push_array(ctx);
    for (std::size_t i = 0; i < items.size(); ++i) {
        PushString(ctx, items[i]);
        duk_put_prop_index(ctx, arr, static_cast<duk_uarridx_t>(i));
    }
}

// Gives an adapter a number that script can hold, the same one whenever it is asked for within a
// run and the runs nested in it. With A and B listed, A gives 0 and B gives 1, a new C is appended
// as 2, and null gives -1, which AdapterOf refuses.
int HandleOf(TAdapter* a) {
    if (!a) return -1;
    auto& h = *Run().Handles;
    for (std::size_t i = 0; i < h.size(); ++i)
        if (h[i] == a) return static_cast<int>(i);
    h.push_back(a);
    return static_cast<int>(h.size() - 1);
}

TAdapter& AdapterOf(duk_context* ctx, duk_idx_t i) {
    int h = duk_get_int(ctx, i);
    auto& handles = *Run().Handles;
    if (h < 0 || static_cast<std::size_t>(h) >= handles.size()) throw Exception("Unknown adapter");
    return *handles[static_cast<std::size_t>(h)];
}

void PushAdapterList(duk_context* ctx, const std::vector<TAdapter*>& adapters) {
    duk_idx_t arr = duk_push_array(ctx);
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        duk_idx_t o = duk_push_object(ctx);
        PushString(ctx, adapters[i]->Name());
        duk_put_prop_string(ctx, o, "n");
        duk_push_int(ctx, HandleOf(adapters[i]));
        duk_put_prop_string(ctx, o, "h");
        duk_put_prop_index(ctx, arr, static_cast<duk_uarridx_t>(i));
    }
}

// A script name of /kvShell.dll and the page Home give /kvShell.dll/Home; without a current
// request the result is /Home.
std::string PageHREF(const std::string& page) {
    TWebContext* c = WebContext();
    return (c && c->Request ? c->Request->ScriptName() : std::string()) + "/" + page;
}

void PushPageInfo(duk_context* ctx, const TWebPageInfo& p) {
    duk_idx_t o = duk_push_object(ctx);
    auto put = [&](const char* name, const std::string& v) {
        PushString(ctx, v);
        duk_put_prop_string(ctx, o, name);
    };
    put("Name", p.PageName);
    put("Title", p.Caption.empty() ? p.PageName : p.Caption);
    put("Description", p.Description);
    put("HREF", PageHREF(p.PageName));
    duk_push_boolean(ctx, p.Published);
    duk_put_prop_string(ctx, o, "Published");
    duk_push_boolean(ctx, p.LoginRequired);
    duk_put_prop_string(ctx, o, "LoginRequired");
    // Joins the two tests that the request handler makes before showing a page, so a page that
    // still needs a login counts as not viewable.
    bool canView = TAdapterDispatcher::CanViewPage(Modules(), p.PageName) &&
                   !TAdapterDispatcher::NeedsLogin(Modules(), p.PageName);
    duk_push_boolean(ctx, canView);
    duk_put_prop_string(ctx, o, "CanView");
}

// --- the native calls ----------------------------------------------------------------

duk_ret_t NWrite(duk_context* ctx) {
    return Guard(ctx, [&] {
        Run().Out += Arg(ctx, 0);
        return 0;
    });
}

duk_ret_t NTag(duk_context* ctx) {
    return Guard(ctx, [&] {
        const TScriptRunInfo& info = *Run().Info;
        // The callback may itself run script through RunFragment. That run collects into its own
        // TRun and has restored this one by the time its text is appended here.
        if (info.Tag) Run().Out += info.Tag(duk_get_int(ctx, 0));
        return 0;
    });
}

duk_ret_t NHtml(duk_context* ctx) {
    return Guard(ctx, [&] {
        PushString(ctx, HtmlEscape(Arg(ctx, 0)));
        return 1;
    });
}

duk_ret_t NReq(duk_context* ctx) {
    return Guard(ctx, [&] {
        TWebContext* c = WebContext();
        std::string p = Arg(ctx, 0), v;
        if (c && c->Request) {
            TWebRequest& r = *c->Request;
            if (p == "ScriptName") v = r.ScriptName();
            else if (p == "PathInfo") v = r.PathInfo();
            else if (p == "Method") v = r.Method();
            else if (p == "Host") v = r.Host();
            else if (p == "Query") v = r.Query();
            else if (p == "QueryField") v = r.QueryFields().Values(Arg(ctx, 1));
        }
        PushString(ctx, v);
        return 1;
    });
}

duk_ret_t NApp(duk_context* ctx) {
    return Guard(ctx, [&] {
        TWebAppComponents* app = Modules().AppComponents();
        PushString(ctx, app && app->ApplicationAdapter ? app->ApplicationAdapter->Title : std::string());
        return 1;
    });
}

duk_ret_t NSession(duk_context* ctx) {
    return Guard(ctx, [&] {
        TWebSessionContext* s = CurrentSessionContext();
        std::string op = Arg(ctx, 0), name = Arg(ctx, 1);
        if (op == "set") {
            if (!s) throw Exception("The application keeps no sessions");
            // A number is stored as an integer, so 3.7 becomes 3; everything else is stored as
            // text. Ensure is called only for a set, while a read works with Current and answers
            // an empty string when there is no session.
            if (duk_is_number(ctx, 2)) s->Ensure().SetValue(name, static_cast<std::int64_t>(duk_get_number(ctx, 2)));
            else s->Ensure().SetValue(name, Arg(ctx, 2));
            return 0;
        }
        if (!s || !s->Current() || !s->Current()->HasValue(name)) {
            duk_push_string(ctx, "");
            return 1;
        }
        TSessionValue v = s->Current()->Value(name);
        if (auto* i = std::get_if<std::int64_t>(&v)) duk_push_number(ctx, static_cast<double>(*i));
        else PushString(ctx, std::get<std::string>(v));
        return 1;
    });
}

duk_ret_t NUser(duk_context* ctx) {
    return Guard(ctx, [&] {
        TWebAppComponents* app = Modules().AppComponents();
        TEndUserSessionAdapter* user = app ? app->EndUserAdapter : nullptr;
        std::string p = Arg(ctx, 0);
        // Without an end user adapter the handle is -1, LoggedIn is false and the texts are empty,
        // so a template can read them without an error.
        if (p == "Handle") duk_push_int(ctx, HandleOf(user));
        else if (p == "LoggedIn") duk_push_boolean(ctx, user && user->LoggedIn());
        else if (p == "DisplayName") PushString(ctx, user ? user->DisplayName() : std::string());
        else if (p == "LogoutHREF") PushString(ctx, user ? user->LogoutHREF() : std::string());
        else duk_push_undefined(ctx);
        return 1;
    });
}

duk_ret_t NPages(duk_context* ctx) {
    return Guard(ctx, [&] {
        std::vector<TWebPageInfo> pages = Modules().PageInfos();
        duk_idx_t arr = duk_push_array(ctx);
        for (std::size_t i = 0; i < pages.size(); ++i) {
            PushPageInfo(ctx, pages[i]);
            duk_put_prop_index(ctx, arr, static_cast<duk_uarridx_t>(i));
        }
        return 1;
    });
}

duk_ret_t NPage(duk_context* ctx) {
    return Guard(ctx, [&] {
        TWebContext* c = WebContext();
        const TWebPageInfo* info = c ? Modules().FindPageInfo(c->PageName) : nullptr;
        // The module being run goes before the page named in the context. When the login page
        // answers in place of another page, the request handler has put the wanted page's name in
        // the context, while this gives the login page's own information.
        if (auto* page = dynamic_cast<TWebPageModule*>(Run().Info->Module)) info = &page->PageInfo();
        PushPageInfo(ctx, info ? *info : TWebPageInfo());
        return 1;
    });
}

duk_ret_t NPageAdapters(duk_context* ctx) {
    return Guard(ctx, [&] {
        PushAdapterList(ctx, Run().Info->Module->Adapters());
        return 1;
    });
}

duk_ret_t NModuleAdapters(duk_context* ctx) {
    return Guard(ctx, [&] {
        std::string name = Arg(ctx, 0);
        TWebModule* m = Modules().FindModule(name);
        if (!m) m = Modules().FindPage(name);
        if (!m) duk_push_null(ctx);
        else PushAdapterList(ctx, m->Adapters());
        return 1;
    });
}

duk_ret_t NAdapter(duk_context* ctx) {
    return Guard(ctx, [&] {
        TAdapter& a = AdapterOf(ctx, 0);
        // Null for an adapter without paging, which then answers with page index 0, page count 1
        // and record count 0.
        auto* paged = dynamic_cast<TPagedAdapter*>(&a);
        std::string p = Arg(ctx, 1);
        if (p == "Name") PushString(ctx, a.Name());
        else if (p == "Mode") PushString(ctx, a.Mode);
        else if (p == "PageIndex") duk_push_int(ctx, paged ? paged->PageIndex : 0);
        else if (p == "PageCount") duk_push_int(ctx, paged ? paged->PageCount() : 1);
        else if (p == "RecordCount") duk_push_int(ctx, paged ? paged->RecordCount() : 0);
        else if (p == "ErrorCount") duk_push_int(ctx, a.Errors.Count());
        else if (p == "Error") {
            int i = duk_get_int(ctx, 2);
            PushString(ctx, i >= 0 && i < a.Errors.Count() ? a.Errors.Items(i).Message : std::string());
        } else if (p == "Fields") {
            std::vector<std::string> names;
            for (TAdapterField* f : a.Fields()) names.push_back(f->Name());
            PushStrings(ctx, names);
        } else if (p == "Actions") {
            std::vector<std::string> names;
            for (TAdapterAction* x : a.Actions()) names.push_back(x->Name());
            PushStrings(ctx, names);
        } else if (p == "First") duk_push_boolean(ctx, a.StartIterator());
        else if (p == "Next") duk_push_boolean(ctx, a.NextIteration());
        else if (p == "End") {
            a.EndIterator();
            duk_push_undefined(ctx);
        } else duk_push_undefined(ctx);
        return 1;
    });
}

duk_ret_t NField(duk_context* ctx) {
    return Guard(ctx, [&] {
        TAdapter& a = AdapterOf(ctx, 0);
        TAdapterField* f = a.FindField(Arg(ctx, 1));
        if (!f) throw Exception(Format("The adapter %s has no field %s", a.Name().c_str(), Arg(ctx, 1).c_str()));
        std::string p = Arg(ctx, 2);
        // Value is empty for a password field, so this property does not write the stored one back
        // into the page.
        if (p == "Name") PushString(ctx, f->Name());
        else if (p == "Value") PushString(ctx, f->Kind == TAdapterFieldKind::Password ? std::string() : f->Value());
        else if (p == "DisplayText") PushString(ctx, f->DisplayText());
        else if (p == "DisplayLabel") PushString(ctx, f->Label());
        else if (p == "InputName") PushString(ctx, f->InputName);
        else if (p == "Visible") duk_push_boolean(ctx, f->Visible);
        else if (p == "CanModify") duk_push_boolean(ctx, f->CanModify());
        else if (p == "Required") duk_push_boolean(ctx, f->Required);
        else if (p == "DisplayWidth") duk_push_int(ctx, f->DisplayWidth);
        else if (p == "HREF") PushString(ctx, f->HREF());
        else if (p == "IsEqual") duk_push_boolean(ctx, f->IsEqual(Arg(ctx, 3)));
        else if (p == "Values") PushStrings(ctx, f->Values());
        else if (p == "ValuesList") {
            duk_idx_t arr = duk_push_array(ctx);
            // Without a list the reference binds to an empty temporary, which lives until the end
            // of this block, so the script gets an empty array.
            const auto& items = f->ValuesList ? f->ValuesList->Items() : std::vector<TValuesList::Item>{};
            for (std::size_t i = 0; i < items.size(); ++i) {
                duk_idx_t o = duk_push_object(ctx);
                PushString(ctx, items[i].Name);
                duk_put_prop_string(ctx, o, "Name");
                PushString(ctx, items[i].Value);
                duk_put_prop_string(ctx, o, "Value");
                duk_put_prop_index(ctx, arr, static_cast<duk_uarridx_t>(i));
            }
        } else duk_push_undefined(ctx);
        return 1;
    });
}

// The image of an action from a producer of its module (or of the page the script runs
// for): named after the action, its label as caption; without an event, the normal image,
// or the disabled one when the user cannot run the action.
TImageObject ActionImage(TAdapterAction& action, const std::string& producer, const std::string& event) {
    IImageProducer* images = action.Adapter().Owner().FindImageProducer(producer);
    if (!images) images = Run().Info->Module->FindImageProducer(producer);
    if (!images) throw Exception(Format("No image producer is named %s", producer.c_str()));
    TImageEvent kind = ImageEventOf(event);
    // An event given by the caller is kept even for an action the user cannot run; the disabled
    // image replaces only the default one.
    if (event.empty() && !(action.IsEnabled() && action.CanExecute())) kind = TImageEvent::Disabled;
    return TImageObject{images, action.Name(), action.Label(), kind};
}

duk_ret_t NAction(duk_context* ctx) {
    return Guard(ctx, [&] {
        TAdapter& a = AdapterOf(ctx, 0);
        TAdapterAction* x = a.FindAction(Arg(ctx, 1));
        if (!x) throw Exception(Format("The adapter %s has no action %s", a.Name().c_str(), Arg(ctx, 1).c_str()));
        std::string p = Arg(ctx, 2);
        if (p == "Name") PushString(ctx, x->Name());
        else if (p == "DisplayLabel") PushString(ctx, x->Label());
        else if (p == "Visible") duk_push_boolean(ctx, x->IsVisible());
        else if (p == "CanExecute") duk_push_boolean(ctx, x->CanExecute());
        else if (p == "Enabled") duk_push_boolean(ctx, x->IsEnabled());
        else if (p == "AsHREF") PushString(ctx, x->AsHREF(Arg(ctx, 3), Arg(ctx, 4)));
        else if (p == "AsFieldValue") PushString(ctx, x->AsFieldValue(Arg(ctx, 3), Arg(ctx, 4)));
        else if (p == "Image") PushString(ctx, ActionImage(*x, Arg(ctx, 3), Arg(ctx, 4)).Address());
        else if (p == "ImagesKind") PushString(ctx, ActionImage(*x, Arg(ctx, 3), {}).Producer->ImagesKind());
        else duk_push_undefined(ctx);
        return 1;
    });
}

// The number is how many arguments Duktape hands over: missing ones arrive as undefined and
// further ones are dropped. It must cover the highest index that the native reads, such as 4 in
// NAction, hence 5. The null entry ends the table.
const duk_function_list_entry Natives[] = {
    {"__kvWrite", NWrite, 1},
    {"__kvTag", NTag, 1},
    {"__kvHtml", NHtml, 1},
    {"__kvReq", NReq, 2},
    {"__kvApp", NApp, 1},
    {"__kvSession", NSession, 3},
    {"__kvUser", NUser, 1},
    {"__kvPages", NPages, 0},
    {"__kvPage", NPage, 0},
    {"__kvPageAdapters", NPageAdapters, 0},
    {"__kvModuleAdapters", NModuleAdapters, 1},
    {"__kvA", NAdapter, 3},
    {"__kvF", NField, 4},
    {"__kvAct", NAction, 5},
    {nullptr, nullptr, 0},
};

void AppendLiteral(std::string& code, std::string_view text) {
    code += "__kvWrite(\"";
    int lines = 0;
    // Unsigned, since bytes above 127 would be negative where char is signed, compare as less than
    // 0x20 and be escaped; they pass through unchanged as parts of UTF-8 characters.
    for (unsigned char c : text) {
        switch (c) {
            case '"': code += "\\\""; break;
            case '\\': code += "\\\\"; break;
            case '\n': code += "\\n"; ++lines; break;
            case '\r': code += "\\r"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    // Two digits, as the script escape takes exactly two: a tab becomes \x09, and
                    // a digit after it stays text.
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    code += buf;
                } else {
                    code += static_cast<char>(c);
                }
        }
    }
    code += "\");";
    // The code keeps the template's lines.
    code.append(static_cast<std::size_t>(lines), '\n');
}

// The line of the template an error came from: its own line when the error was made
// in the template, else the template's line in the call stack.
int ErrorLine(duk_context* ctx, duk_idx_t err) {
    int line = 0;
    duk_get_prop_string(ctx, err, "fileName");
    // An error raised by duk_error in a native carries another file name, so for it the call stack
    // is searched below.
    bool own = duk_is_string(ctx, -1) && std::strcmp(duk_get_string(ctx, -1), TemplateFileName) == 0;
    duk_pop(ctx);
    if (own) {
        duk_get_prop_string(ctx, err, "lineNumber");
        line = duk_get_int(ctx, -1);
        duk_pop(ctx);
        return line;
    }
    duk_get_prop_string(ctx, err, "stack");
    if (const char* stack = duk_get_string(ctx, -1)) {
        std::string key = std::string("(") + TemplateFileName + ":";
        // In a stack line with (template:12) the number starts right after the colon, so atoi
        // gives 12. The first match is the innermost frame of the template; without a match the
        // line stays 0.
        if (const char* at = std::strstr(stack, key.c_str())) line = std::atoi(at + key.size());
    }
    duk_pop(ctx);
    return line;
}

}  // namespace

std::pair<std::string, int> TScriptLineMap::Locate(int line) const {
    const Entry* best = nullptr;
    for (const Entry& e : Entries)
        if (e.Line <= line) best = &e;
    if (!best) return {std::string(), line};
    return {best->File, best->FileLine + (line - best->Line)};
}

// Turns a template into the source of one function without parameters, keeping its lines in place
// so that error lines fit. Text becomes __kvWrite calls, a block holding =x becomes __kvWrite(x);
// and other blocks are copied as code. A statement may therefore span blocks: the text Hi between
// a block with if (a) { and a block with } gives if (a) {;__kvWrite("Hi");}; inside the function.
std::string CompileTemplateSource(const std::string& text) {
    std::string code = "function(){";
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t open = text.find("<%", pos);
        if (open == std::string::npos) {
            AppendLiteral(code, std::string_view(text).substr(pos));
            break;
        }
        if (open > pos) AppendLiteral(code, std::string_view(text).substr(pos, open - pos));
        std::size_t close = text.find("%>", open + 2);
        // A block that is never closed runs to the end of the text; pos then passes the end and
        // the loop stops.
        if (close == std::string::npos) close = text.size();
        std::string_view block = std::string_view(text).substr(open + 2, close - open - 2);
        if (!block.empty() && block.front() == '=') {
            code += "__kvWrite(";
            code += block.substr(1);
            code += ");";
        } else {
            code += block;
            code += ";";
        }
        pos = close + 2;
    }
    // The line feed keeps a line comment in the last block from swallowing the closing brace.
    code += "\n}";
    return code;
}

struct TScriptHeap::TImpl {
    duk_context* ctx = nullptr;
    // Maps a template's whole text to the number of its function in the global stash, so an edited
    // template gets a new entry. Entries stay until the heap is freed.
    std::unordered_map<std::string, int> compiled;
};

TScriptHeap::TScriptHeap() : impl_(std::make_unique<TImpl>()) {
    impl_->ctx = duk_create_heap(nullptr, nullptr, nullptr, nullptr, Fatal);
    if (!impl_->ctx) throw EOutOfMemory("Cannot make a script heap");
    duk_context* ctx = impl_->ctx;
    duk_push_global_object(ctx);
    duk_put_function_list(ctx, -1, Natives);
    duk_pop(ctx);
    if (duk_peval_string(ctx, Prelude) != 0) {
        std::string message = duk_safe_to_string(ctx, -1);
        // The destructor does not run for an object whose constructor throws, so the heap is freed
        // here, after the message has been copied out of it.
        duk_destroy_heap(ctx);
        throw EWebBrokerException("The script objects cannot be made: " + message);
    }
    duk_pop(ctx);
}

TScriptHeap::~TScriptHeap() {
    if (impl_->ctx) duk_destroy_heap(impl_->ctx);
}

int TScriptHeap::CompiledCount() const {
    return static_cast<int>(impl_->compiled.size());
}

TScriptHeap& TScriptHeap::Of(TWebModuleList& modules) {
    // Made at the first script of a module set. The request handler gives a set to one request at
    // a time, which keeps two threads from using the heap at once, as Duktape requires.
    if (!modules.ScriptHeap) modules.ScriptHeap = std::make_shared<TScriptHeap>();
    return *static_cast<TScriptHeap*>(modules.ScriptHeap.get());
}

// Compiles the template if its text is new, sets up the request's script objects, calls the
// function and returns what it wrote. Script failures are gathered in failure and failureLine and
// thrown only after the engine's stack is reset.
std::string TScriptHeap::Run(const std::string& text, const TScriptRunInfo& info) {
    duk_context* ctx = impl_->ctx;
    TRun run;
    run.Info = &info;
    TRun* outer = tRun;
    // A nested run works with script objects that the outer run made, so their handles must index
    // the same list.
    if (outer) run.Handles = outer->Handles;
    tRun = &run;
    struct TRestore {
        TRun* outer;
        ~TRestore() { tRun = outer; }
    } restore{outer};

    // Run can be called from inside a native, so the values already on the stack belong to that
    // call; whatever is pushed from here on is dropped at the end.
    duk_idx_t top = duk_get_top(ctx);
    duk_push_global_stash(ctx);
    auto found = impl_->compiled.find(text);
    int id;
    std::string failure;
    int failureLine = 0;
    if (found != impl_->compiled.end()) {
        id = found->second;
        duk_get_prop_index(ctx, -1, static_cast<duk_uarridx_t>(id));
    } else {
        std::string source = CompileTemplateSource(text);
        duk_push_lstring(ctx, source.data(), source.size());
        duk_push_string(ctx, TemplateFileName);
        if (duk_pcompile(ctx, DUK_COMPILE_FUNCTION) != 0) {
            failure = duk_safe_to_string(ctx, -1);
            duk_get_prop_string(ctx, -1, "lineNumber");
            failureLine = duk_get_int(ctx, -1);
            // The compiler names the line in its message: "... (line 2)".
            if (std::size_t at = failure.rfind("(line "); failureLine == 0 && at != std::string::npos)
                failureLine = std::atoi(failure.c_str() + at + 6);
        } else {
            // Numbers count up from 0 because nothing is removed. After the copy is pushed the
            // stash is at -3, the function at -2 and the copy at -1; storing pops the copy and
            // leaves the function to be called.
            id = static_cast<int>(impl_->compiled.size());
            duk_dup(ctx, -1);
            duk_put_prop_index(ctx, -3, static_cast<duk_uarridx_t>(id));
            impl_->compiled.emplace(text, id);
        }
    }
    if (failure.empty()) {
        // The objects of this request first (a nested run keeps its outer run's), then
        // the template.
        duk_get_global_string(ctx, outer ? "Object" : "__kvBegin");
        // In a nested run this calls Object, whose result is simply popped, so both cases leave
        // the template function on top.
        if (duk_pcall(ctx, 0) != 0) {
            failure = duk_safe_to_string(ctx, -1);
        } else {
            duk_pop(ctx);
            if (duk_pcall(ctx, 0) != 0) {
                duk_idx_t err = duk_get_top_index(ctx);
                // Read before the conversion to text below, which replaces the error object on the
                // stack and with it the properties that hold the line.
                failureLine = ErrorLine(ctx, err);
                failure = duk_safe_to_string(ctx, err);
            }
        }
    }
    duk_set_top(ctx, top);
    // Goes before the failure text, which would carry the message but lose the exception's type
    // and status.
    if (run.Foreign) std::rethrow_exception(run.Foreign);
    if (!failure.empty()) {
        // Without a line map the line counts within this text and the template's name stands for
        // the file, as in Home(3) before the message.
        auto [file, line] = info.Lines ? info.Lines->Locate(failureLine) : std::pair<std::string, int>{{}, failureLine};
        if (file.empty()) file = info.TemplateName;
        std::string message = Format("%s(%d): %s", file.c_str(), line, failure.c_str());
        throw EScriptError(message, HtmlEscape(message));
    }
    return std::move(run.Out);
}

std::string TScriptHeap::RunFragment(const std::string& text) {
    if (!tRun) return text;
    TScriptRunInfo info = *tRun->Info;
    info.Lines = nullptr;
    info.TemplateName += " (component)";
    return Run(text, info);
}

}  // namespace kv::web
