// A web server extension for the tests of kvhost, built on the extension side of the
// interface: its pages exercise the web request layer through the request thread pool,
// and the paths under "/raw/" drive the control block directly, on the server's thread.
//
// Settings from the environment: KVTEST_DIR (folder of the gate files and of the
// "terminated" marker; without it there are no gates and no marker, so that nothing is
// written into the working folder), KVTEST_MAX_CONNECTIONS and KVTEST_MAX_WAIT_MS (the request
// handler's limit of requests at once and the wait past it), KVTEST_MAX_QUEUED (the
// bound of the request pool's queue), KVTEST_QUEUES=1 (the extension says that it never
// waits for the client, so that kvhost calls it where it reads the request; the raw paths
// then run on threads of their own and report their end with done-with-session).
#include <dlfcn.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "Isapi/kvIsapiApp.h"
#include "Isapi/kvIsapiHttp.h"
#include "Platform/Host/kvTestPattern.h"
#include "Sys/kvSysUtils.h"
#include "Web/kvLocateFileService.h"
#include "Web/kvPageProducer.h"
#include "Web/kvWebFields.h"
#include "Web/kvWebModules.h"
#include "Web/kvWebRequest.h"
#include "Web/kvWebRequestHandler.h"
#include "Web/kvWebResponse.h"

namespace {

using namespace kv::web;

// An unset variable and an empty one look the same to callers, and both leave the defaults in
// place.
std::string Setting(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The folder that the test gives for the extension's files; empty when none is given.
std::filesystem::path TestFolder() { return Setting("KVTEST_DIR"); }

// The fallback is used when the parameter is absent or is not a number to its end: "12" gives 12,
// while "12x" and "abc" give the fallback.
int IntField(const TWebRequest& r, const char* name, int fallback) {
    std::string v = r.QueryFields().Values(name);
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    return v.empty() || *end ? fallback : static_cast<int>(n);
}

using kvtest::Fnv1a;
using kvtest::Pattern;

// Each new application module takes the next number as its Id. The "modules" page reports it, so a
// test can see whether two requests were served by the same set of modules.
std::atomic<int> moduleSets{0};
std::atomic<int> requests{0};  // every request that reached the extension

// The application's data module: locate-file service and exception event.
class TTestAppModule : public TWebAppDataModule {
public:
    explicit TTestAppModule(TWebModuleList& owner) : TWebAppDataModule(owner), Id(++moduleSets) {
        // Supplies a stream for "page.html" only. For any other name handled is left as it came,
        // which is the case for the "missing.html" of the "notemplate" page.
        LocateFileService.OnFindStream = [](TLocateFileService&, TWebModule*, const std::string& fileName,
                                            std::unique_ptr<std::istream>& found, bool& handled) {
            if (fileName == "page.html") {
                found = std::make_unique<std::istringstream>("<p>template page</p>");
                handled = true;
            }
        };
        // The components receive the address of a member, so the service lives exactly as long as
        // this module.
        WebAppComponents()->LocateFileService = &LocateFileService;
        WebAppComponents()->OnException = [this](TWebAppComponents&, const std::exception& e, bool& handled) {
            // Returning without setting handled lets a test reach the path of an exception nobody
            // took: the "throw" page with a msg containing "unhandled" gets there, and any other
            // text gets the 500 answer below.
            if (std::strstr(e.what(), "unhandled")) return;
            Response().StatusCode = 500;
            Response().ContentType = "text/plain";
            Response().SetContent(std::string("caught: ") + e.what());
            handled = true;
        };
        // Counts activations of this one instance. Together with the Id it shows how often a set
        // of modules was used again.
        OnActivate = [this](TWebModule&) { ++Activations; };
    }
    TLocateFileService LocateFileService;
    int Id;
    int Activations = 0;
};

using TPageHandler = void (*)(TWebPageModule& page);

void Text(TWebResponse& r, std::string body) {
    r.ContentType = "text/plain";
    r.SetContent(std::move(body));
}

// Writes back one line for each part of the request as the web layer parsed it, so a test can
// compare the parsing with what it sent.
void EchoPage(TWebPageModule& page) {
    TWebRequest& q = page.Request();
    std::string out = "method=" + q.Method() + "\nscript=" + q.ScriptName() + "\npath=" + q.PathInfo() +
                      "\nquery=" + q.Query() + "\n";
    for (const auto& f : q.QueryFields()) out += "q:" + f.Name + "=" + f.Value + "\n";
    for (const auto& f : q.CookieFields()) out += "c:" + f.Name + "=" + f.Value + "\n";
    out += "x-test=" + q.GetFieldByName("X-Test") + "\n";
    // The body is reported by size and hash instead of being copied into the answer, which keeps
    // large or binary bodies comparable. The declared length stands on a line of its own, apart
    // from the size actually read.
    const std::string& body = q.Content();
    out += "length=" + std::to_string(q.ContentLength()) + "\nbody=" + std::to_string(body.size()) + ":" +
           std::to_string(Fnv1a(body)) + "\n";
    Text(page.Response(), out);
}

void BigPage(TWebPageModule& page) {
    // The size is given in units of 1024 bytes, so without a kb parameter the page is 1024 * 1024
    // = 1048576 bytes long. It goes out as a stream, not as a content string.
    std::size_t size = static_cast<std::size_t>(IntField(page.Request(), "kb", 1024)) * 1024;
    page.Response().ContentType = "application/octet-stream";
    page.Response().SetContentStream(std::make_unique<std::istringstream>(Pattern(size)));
}

// Waits until the file KVTEST_DIR/<name> exists (at most a minute); tells that it waits
// by the file KVTEST_DIR/<name>.waiting.
void GatePage(TWebPageModule& page) {
    if (TestFolder().empty()) {
        page.Response().StatusCode = 500;
        Text(page.Response(), "no gate folder: KVTEST_DIR is not set");
        return;
    }
    std::filesystem::path gate = TestFolder() / page.Request().QueryFields().Values("name");
    std::ofstream(gate.string() + ".waiting") << "waiting\n";
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(gate) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Text(page.Response(), "opened " + page.Request().QueryFields().Values("name"));
}

// Keeps the request busy for the given time, 100 ms by default, without needing any file.
void SleepPage(TWebPageModule& page) {
    std::this_thread::sleep_for(std::chrono::milliseconds(IntField(page.Request(), "ms", 100)));
    Text(page.Response(), "slept");
}

void StatusPage(TWebPageModule& page) {
    page.Response().StatusCode = IntField(page.Request(), "code", 200);
    Text(page.Response(), "status " + std::to_string(page.Response().StatusCode));
}

void RedirectPage(TWebPageModule& page) {
    page.Response().SendRedirect(page.Request().QueryFields().Values("to"));
}

// The answer lists the cookies that came with this request, so the one being set here shows up
// only when the client sends it back. Its path is the script name, which limits it to requests
// under this extension.
void CookiePage(TWebPageModule& page) {
    TCookie c;
    c.Name = page.Request().QueryFields().Values("name");
    c.Value = page.Request().QueryFields().Values("value");
    c.Path = page.Request().ScriptName();
    c.Expires = std::chrono::system_clock::now() + std::chrono::hours(24 * 14);
    page.Response().Cookies.push_back(c);
    std::string out;
    for (const auto& f : page.Request().CookieFields()) out += f.Name + "=" + f.Value + "\n";
    Text(page.Response(), out);
}

void HeaderPage(TWebPageModule& page) {
    page.Response().SetCustomHeader(page.Request().QueryFields().Values("name"),
                                    page.Request().QueryFields().Values("value"));
    Text(page.Response(), "header set");
}

// The exception leaves the page handler and meets the OnException event of the application module,
// which decides by its text whether to answer it.
void ThrowPage(TWebPageModule& page) {
    throw kv::Exception(page.Request().QueryFields().Values("msg"));
}

void CrashPage(TWebPageModule&) {
    // Dies the way a fault does, whatever handlers a sanitizer has put in place.
    signal(SIGSEGV, SIG_DFL);
    // With the default action restored the signal ends the whole process, so no answer is sent and
    // other requests in the process end with it.
    raise(SIGSEGV);
}

// The small page of the HTTP benchmark.
void SmallPage(TWebPageModule& page) {
    page.Response().SetContent(
        "<html><head><title>small</title></head><body><p>A small page of 128 bytes, "
        "for the HTTP benchmark of kvhost.</p></body></html>\r\n");
}

// Looks for the application module in the list that owns this page, so the numbers belong to the
// set serving this request. The result is used without a null check, which relies on StartUp
// having registered the module.
void ModulesPage(TWebPageModule& page) {
    auto* app = page.Owner().FindModuleClass<TTestAppModule>();
    Text(page.Response(), "set=" + std::to_string(app->Id) + " activations=" + std::to_string(app->Activations));
}

// Built once at the first call, which the language makes safe between threads, and only read
// afterwards, so request threads share it without a lock. StartUp registers a page for each key,
// so an entry added here becomes a page without further steps.
const std::map<std::string, TPageHandler>& Pages() {
    static const std::map<std::string, TPageHandler> pages{
        {"echo", EchoPage},     {"big", BigPage},           {"gate", GatePage},       {"sleep", SleepPage},
        {"status", StatusPage}, {"redirect", RedirectPage}, {"cookie", CookiePage},   {"header", HeaderPage},
        {"throw", ThrowPage},   {"crash", CrashPage},       {"modules", ModulesPage}, {"small", SmallPage},
    };
    return pages;
}

// A page answered by its handler after dispatch; "template" pages by their producer.
class TTestPage : public TWebPageModule {
public:
    TTestPage(TWebModuleList& owner, const TWebPageInfo& info) : TWebPageModule(owner, info) {
        // A page with a template gets a producer and no handler, so its name is not looked up
        // among the handlers.
        if (!info.TemplateFile.empty()) {
            PageProducer = std::make_unique<TPageProducer>(*this);
            return;
        }
        auto it = Pages().find(info.PageName);
        if (it != Pages().end()) {
            TPageHandler handler = it->second;
            OnAfterDispatchPage = [handler](TWebPageModule& self, const std::string&) { handler(self); };
        }
    }
};

// The default page; it also shows that before-dispatch can take over a request.
class THomePage : public TWebPageModule {
public:
    THomePage(TWebModuleList& owner, const TWebPageInfo& info) : TWebPageModule(owner, info) {
        OnBeforeDispatchPage = [](TWebPageModule& self, const std::string& name, bool& handled) {
            // With before=1 the page is answered here and handled is set, giving "before" and the
            // page name. Otherwise the request goes on to the after-dispatch handler, which
            // answers "home" and the name.
            if (self.Request().QueryFields().Values("before") == "1") {
                Text(self.Response(), "before " + name);
                handled = true;
            }
        };
        OnAfterDispatchPage = [](TWebPageModule& self, const std::string& name) {
            Text(self.Response(), "home " + name);
        };
    }
};

// Passed to the application in GetExtensionVersion. It registers the home page, the application
// module and one page for each handler, then applies the limits from the environment.
void StartUp() {
    TWebRequestHandler& handler = WebRequestHandler();
    handler.AddWebModuleFactory(WebAppPageModuleFactory<THomePage>({"home", "", true}));
    handler.AddWebModuleFactory(WebAppDataModuleFactory<TTestAppModule>());
    for (const auto& [name, page] : Pages())
        handler.AddWebModuleFactory(WebPageModuleFactory<TTestPage>({name, "", true}));
    handler.AddWebModuleFactory(WebPageModuleFactory<TTestPage>({"template", "page.html", true}));
    handler.AddWebModuleFactory(WebPageModuleFactory<TTestPage>({"notemplate", "missing.html", true}));
    // atoi gives 0 for an empty or non-numeric text, so only a positive number replaces the
    // handler's own limit. The two settings below follow the same rule.
    if (int n = std::atoi(Setting("KVTEST_MAX_CONNECTIONS").c_str()); n > 0) handler.SetMaxConnections(n);
    if (int ms = std::atoi(Setting("KVTEST_MAX_WAIT_MS").c_str()); ms > 0)
        handler.SetMaxConnectionWait(std::chrono::milliseconds(ms));
    if (int n = std::atoi(Setting("KVTEST_MAX_QUEUED").c_str()); n > 0) kv::isapi::Application().SetMaxQueuedRequests(n);
}

void ShutDown() {
    if (!TestFolder().empty()) std::ofstream(TestFolder() / "terminated") << "terminated\n";
}

// --- the raw paths -------------------------------------------------------------------

BOOL SendHeader(EXTENSION_CONTROL_BLOCK* ecb, const char* status, const std::string& headers) {
    // The braces zero the members that are not set below. The header pointer refers to the
    // caller's string and is good only for the duration of this call.
    HSE_SEND_HEADER_EX_INFO info{};
    info.pszStatus = status;
    info.pszHeader = headers.c_str();
    info.fKeepConn = TRUE;
    return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr, nullptr);
}

BOOL Write(EXTENSION_CONTROL_BLOCK* ecb, const std::string& data) {
    // The count is passed by address because the interface can write back how much was sent.
    // Callers here get only the success flag.
    DWORD n = static_cast<DWORD>(data.size());
    return ecb->WriteClient(ecb->ConnID, data.data(), &n, 0);
}

// Declares the exact body size before writing it, so the client can find the end of the answer on
// a connection that is kept open.
void Answer(EXTENSION_CONTROL_BLOCK* ecb, const std::string& body) {
    SendHeader(ecb, "200 OK",
               "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    Write(ecb, body);
}

// Runs one scenario, chosen by name, straight against the control block. The return value is the
// status for the server: HttpExtensionProc either returns it or hands it to DoneWithSession. An
// unknown name gives HSE_STATUS_ERROR.
DWORD Raw(EXTENSION_CONTROL_BLOCK* ecb, const std::string& what) {
    std::string query = ecb->lpszQueryString;
    if (what == "vars") {
        std::string out;
        std::stringstream names(query);
        for (std::string name; std::getline(names, name, ',');) {
            // Kept small on purpose so that both outcomes occur: "GET" fits with its terminator,
            // while a value of eight or more characters does not and takes the last branch. The
            // size is set again for each name because the call can change it.
            char small[8];
            DWORD size = sizeof small;
            if (ecb->GetServerVariable(ecb->ConnID, name.c_str(), small, &size)) {
                out += name + "=" + small + "\n";
                continue;
            }
            // Read directly after the failed call, before anything else can change errno. It
            // separates a variable that does not exist, shown as the name with "!", from a value
            // too big for the buffer.
            if (errno == ENOENT) {
                out += name + "!\n";
                continue;
            }
            out += name + "=" + kv::isapi::ServerVariable(ecb, name.c_str()) + "\n";  // too big for 8 bytes
        }
        Answer(ecb, out);
    } else if (what == "echo") {
        // The control block already holds the first part of the body. The loop below fetches the
        // rest, and the answer reports both figures and the declared total, so a test can see how
        // the body was split.
        std::string body(reinterpret_cast<const char*>(ecb->lpbData), static_cast<std::size_t>(ecb->cbAvailable));
        char buffer[50000];
        for (;;) {
            // Set on each turn because ReadClient replaces it with the number of bytes it
            // delivered. Zero bytes or a failed call ends the loop.
            DWORD n = sizeof buffer;
            if (!ecb->ReadClient(ecb->ConnID, buffer, &n) || n == 0) break;
            body.append(buffer, n);
        }
        Answer(ecb, "available=" + std::to_string(ecb->cbAvailable) + " total=" + std::to_string(ecb->cbTotalBytes) +
                        " read=" + std::to_string(body.size()) + " hash=" + std::to_string(Fnv1a(body)));
    } else if (what == "hook") {
        // The throw hook that the exception watchers register with, as kvhost provides it.
        auto active = reinterpret_cast<bool (*)()>(dlsym(RTLD_DEFAULT, "kvThrowHookActive"));
        Answer(ecb, std::string("hook=") + (active && active() ? "1" : "0"));
    } else if (what == "count") {
        // HttpExtensionProc counts a request before handling it, so the number includes the one
        // that asks.
        Answer(ecb, std::to_string(requests.load()));
    } else if (what == "unread") {
        Answer(ecb, "unread");  // leaves the body to the server
    } else if (what == "chunked") {
        std::size_t pieces = static_cast<std::size_t>(std::atoi(query.c_str()));
        // No length is declared, so the server has to mark the end of the body in its own way. A
        // query of 3 sends three pieces of 1000 bytes, and a query that is not a number sends
        // none.
        SendHeader(ecb, "200 OK", "Content-Type: application/octet-stream\r\n\r\n");
        std::string piece = Pattern(1000);
        for (std::size_t i = 0; i < pieces; ++i) Write(ecb, piece);
    } else if (what == "error") {
        return HSE_STATUS_ERROR;
    } else if (what == "nothing") {
        return HSE_STATUS_SUCCESS;
    } else if (what == "redirect") {
        // The query string is used as the redirect target. The cast is needed because the
        // interface takes a pointer to non-const data.
        ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_URL_REDIRECT_RESP, const_cast<char*>(query.c_str()),
                                   nullptr, nullptr);
    } else if (what == "refused") {
        // Each malformed answer is refused, and the well-formed one that follows goes out.
        std::string out;
        // The four attempts are a bare carriage return in a header value, a space in a header
        // name, a status code below 100, and a line break in a redirect target that would start
        // another header.
        out += SendHeader(ecb, "200 OK", "X-Bad: a\rb\r\n\r\n") ? "header-taken " : "header-refused ";
        out += SendHeader(ecb, "200 OK", "Bad Name: x\r\n\r\n") ? "name-taken " : "name-refused ";
        out += SendHeader(ecb, "99 Low", "\r\n") ? "status-taken " : "status-refused ";
        out += ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_URL_REDIRECT_RESP, const_cast<char*>("/x\r\nY: z"),
                                          nullptr, nullptr)
                   ? "redirect-taken"
                   : "redirect-refused";
        // This works only if the refused attempts left the response unstarted, since Answer sends
        // a header of its own.
        Answer(ecb, out);
    } else if (what == "short") {
        // Ten bytes are declared and five are written. The second write would bring the total to
        // 15, so the body ends five bytes short of its declared length.
        SendHeader(ecb, "200 OK", "Content-Length: 10\r\n\r\n");
        Write(ecb, "12345");
        Write(ecb, "6789012345");  // more than declared: refused
    } else if (what == "implicit") {
        // Writes body data without sending a header first, which leaves it to the server how the
        // response begins.
        Write(ecb, "no header");
    } else {
        return HSE_STATUS_ERROR;
    }
    return HSE_STATUS_SUCCESS;
}

}  // namespace

extern "C" KV_ISAPI_EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* pVer) {
    return kv::isapi::Application().GetExtensionVersion(pVer, "kvTest web extension", &StartUp, &ShutDown);
}

extern "C" KV_ISAPI_EXPORT BOOL kvExtensionQueuesRequests() {
    return Setting("KVTEST_QUEUES") == "1";
}

extern "C" KV_ISAPI_EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB) {
    // Counted before the path is examined, so raw requests and page requests are both included.
    ++requests;
    std::string path = pECB->lpszPathInfo;
    if (path.rfind("/raw/", 0) == 0) {
        // Skips the five characters of "/raw/" and keeps the text up to the next slash, so
        // "/raw/echo/more" selects "echo".
        std::string what = path.substr(5);
        what = what.substr(0, what.find('/'));
        if (Setting("KVTEST_QUEUES") != "1") return Raw(pECB, what);
        // The thread takes its own copies of the pointer and the name, because this function
        // returns while it is still running. Raw finishes before DoneWithSession is called with
        // its status, and the control block must not be used after that. HSE_STATUS_PENDING tells
        // the server to keep the session open until then.
        std::thread([pECB, what] { kv::isapi::DoneWithSession(pECB, Raw(pECB, what)); }).detach();
        return HSE_STATUS_PENDING;
    }
    return kv::isapi::Application().HttpExtensionProc(pECB);
}

extern "C" KV_ISAPI_EXPORT BOOL TerminateExtension(DWORD dwFlags) {
    return kv::isapi::Application().TerminateExtension(dwFlags);
}
