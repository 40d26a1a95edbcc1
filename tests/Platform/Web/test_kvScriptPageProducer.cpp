// Templates with includes, tags and script, and the session service on its own.
#include <gtest/gtest.h>

#include "fixtures/web/kvWebDriver.h"
#include "kvWebTestApp.h"
#include "Web/kvAdapterDispatcher.h"
#include "Web/kvWebExceptions.h"
#include "Web/kvWebSessions.h"

namespace {

using namespace kv::web;
using kvtest::TestApp;

// Gives each test its own handler over the shared state and renders templates through the Script
// page.
class ScriptTemplates : public ::testing::Test {
protected:
    ScriptTemplates() { kvtest::RegisterTestApp(handler); }
    // Modules go first, then the sessions. The session service outlives the fixture, so its end
    // handler is taken off as well and the next test starts without it.
    ~ScriptTemplates() override {
        handler.FreeModules();
        SessionsService().Clear();
        SessionsService().OnEndSession = nullptr;
    }
    // Stores the files, then requests the page with a new driver and so without cookies. The lock
    // must be released before the request, because the template lookup takes it too. Files stay in
    // the map between calls, so a case must supply any include whose text matters to it.
    kvtest::DriverAnswer Render(std::map<std::string, std::string> files) {
        {
            std::lock_guard lock(TestApp().Mutex);
            for (auto& [n, t] : files) TestApp().Templates[n] = t;
        }
        kvtest::WebDriver d(handler);
        return d.Get("/Script");
    }
    TWebRequestHandler handler;
};

// The nested case resolves a.inc inside script.html and b.inc inside a.inc, and runs 1+1 in the
// innermost file, giving "[ab2]". In the field case DisplayText and an explicit HTMLEncode agree,
// while the raw Value comes out unchanged: its "<%x%>" is data and is not run as script.
TEST_F(ScriptTemplates, IncludesTagsAndScriptMakeThePageAndDataNeverReachesTheCompiler) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        int status;
        const char* body;
    } cases[] = {
        {"plain text with quotes and breaks", {{"script.html", "a \"b\" \\ c\r\nd\n"}}, 200, "a \"b\" \\ c\r\nd\n"},
        {"expression and code", {{"script.html", "<%for (var i = 0; i < 3; i++) {%><%=i%>,<%}%>"}}, 200, "0,1,2,"},
        {"nested includes",
         {{"script.html", "[<!-- #include file=\"a.inc\" -->]"}, {"a.inc", "a<!-- #include file=\"b.inc\" -->"},
          {"b.inc", "b<%=1+1%>"}},
         200, "[ab2]"},
        {"tags with params", {{"script.html", "<#ECHO say=\"hi there\"> <#UNKNOWN> <#ECHO say=x>"}}, 200, "[hi there]  [x]"},
        {"escaping of field values and data holding script",
         {{"script.html", "<%=Data.Text.DisplayText%>|<%=HTMLEncode(Data.Text.Value)%>|<%=Data.Text.Value%>"}}, 200,
         "&lt;b&gt;&quot;&amp;'&lt;%x%&gt;|&lt;b&gt;&quot;&amp;'&lt;%x%&gt;|<b>\"&'<%x%>"},
        {"script objects",
         {{"script.html", "<%=Request.ScriptName%> <%=Page.Name%> <%=Pages.Orders.HREF%> <%=Pages.Orders.CanView%> "
                          "<%=Pages.Script.Title%> <%=EndUser.LoggedIn%> <%=Application.Title%> <%=typeof Modules.Home%>"}},
         200, "/test.dll Script /test.dll/Orders false Script false Test <Administration> object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::DriverAnswer a = Render(c.files);
        EXPECT_EQ(a.Status, c.status);
        EXPECT_EQ(a.Body, c.body);
    }
}

TEST_F(ScriptTemplates, MissingAndCyclicIncludesAndScriptErrorsFailWithTheTemplateAndLine) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        const char* inBody;
    } cases[] = {
        {"missing include", {{"script.html", "<!-- #include file=\"none.inc\" -->"}}, "Cannot find the include file"},
        {"cyclic include",
         {{"script.html", "<!-- #include file=\"x.inc\" -->"}, {"x.inc", "<!-- #include file=\"Script.html\" -->"}},
         "includes itself"},
        {"runtime error", {{"script.html", "line 1\nline 2\n<%\nnoSuchThing();\n%>"}}, "script.html(4): ReferenceError"},
        {"syntax error", {{"script.html", "one\n<% if ( %>"}}, "script.html(2): SyntaxError"},
        {"error in an include",
         {{"script.html", "a\n<!-- #include file=\"e.inc\" -->\nb"}, {"e.inc", "\n\n<%=undefinedName%>"}},
         "e.inc(3): ReferenceError"},
        {"unknown field", {{"script.html", "<%=Data.Nope.Value%>"}}, "TypeError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::DriverAnswer a = Render(c.files);
        EXPECT_EQ(a.Status, 500);
        EXPECT_NE(a.Body.find(c.inBody), std::string::npos) << a.Body;
    }
}

// The echoed address ends in the event's number: 0 normal, 1 mouse over, 2 mouse down, 3 disabled.
// An action that is off yields 3 only when the script names no event, since a named one wins, and
// an unknown event name falls back to 0.
TEST_F(ScriptTemplates, AnActionsImageComesFromTheNamedProducerForTheEventOrTheActionsState) {
    struct Case {
        const char* name;
        const char* script;
        const char* body;
    } cases[] = {
        {"normal, named after the action, its label as caption", "<%=HTMLEncode(Data.Show.Image('EchoImages').Src)%>",
         "/img/Show/Show &lt;it&gt;/0.gif"},
        {"producer and mouse event without regard to case", "<%=Data.Show.Image('echoimages', 'ONMOUSEOVER').Src%>",
         "/img/Show/Show <it>/1.gif"},
        {"event by its own name", "<%=Data.Show.Image('EchoImages', 'down').Src%>", "/img/Show/Show <it>/2.gif"},
        {"unknown event", "<%=Data.Show.Image('EchoImages', 'sideways').Src%>", "/img/Show/Show <it>/0.gif"},
        {"a disabled action without an event", "<%=Data.Off.Image('EchoImages').Src%>", "/img/Off/Off/3.gif"},
        {"a disabled action with an event", "<%=Data.Off.Image('EchoImages', 'Normal').Src%>", "/img/Off/Off/0.gif"},
        {"the kind", "<%=Data.Show.Image('EchoImages').Kind%>", "EventImages"},
        {"a producer without images", "[<%=Data.Show.Image('NoImages').Src%>] <%=Data.Show.Image('NoImages').Kind%>",
         "[] EventImages"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::DriverAnswer a = Render({{"script.html", c.script}});
        EXPECT_EQ(a.Status, 200) << a.Body;
        EXPECT_EQ(a.Body, c.body);
    }
    kvtest::DriverAnswer missing = Render({{"script.html", "\n<%=Data.Show.Image('Missing').Src%>"}});
    EXPECT_EQ(missing.Status, 500);
    EXPECT_NE(missing.Body.find("script.html(2): Error: No image producer is named Missing"), std::string::npos)
        << missing.Body;
}

// Uses a service of its own with a clock moved by hand, so ages are exact and the process-wide
// sessions are not touched.
TEST(Sessions, AtTheLimitSessionsWithoutAUserGoFirstOldestFirstAndLoginsAreNeverRefused) {
    TSessionsService service;
    service.MaxSessions = 3;
    auto now = std::chrono::steady_clock::now();
    // Captures now by reference, so adding to the variable moves the service's time.
    service.Clock = [&] { return now; };
    std::vector<std::string> ended;
    service.OnEndSession = [&](TWebSession& s, TEndSessionReason r) {
        ended.push_back(s.Id() + (r == TEndSessionReason::TimedOut ? ":timedout" : ":terminated"));
    };
    auto user = service.Create();
    user->SetEndUser("bob");
    // One second between creations gives the sessions distinct ages, which makes the oldest one
    // unambiguous.
    now += std::chrono::seconds(1);
    auto anon1 = service.Create();
    now += std::chrono::seconds(1);
    auto anon2 = service.Create();
    now += std::chrono::seconds(1);
    // The limit of three is reached here. Bob's session is the oldest but has a user, so anon1,
    // the older of the two anonymous ones, is ended, and the handler is told it timed out.
    auto fourth = service.Create();
    EXPECT_EQ(service.Count(), 3u);
    EXPECT_EQ(service.Find(anon1->Id()), nullptr) << "the oldest anonymous one made room";
    EXPECT_NE(service.Find(user->Id()), nullptr);
    EXPECT_NE(service.Find(anon2->Id()), nullptr);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0], anon1->Id() + ":timedout");

    // Now the three sessions all have users, so there is none to give up, and Create throws
    // instead of ending somebody's login.
    fourth->SetEndUser("carol");
    anon2->SetEndUser("dave");
    EXPECT_THROW(service.Create(), EWebRequestRefused) << "every session has a user";

    // The old id is copied first because Renew changes it in the session object itself. The same
    // session must then be found under the new id and not under the old.
    std::string old = user->Id();
    service.Renew(*user);
    EXPECT_NE(user->Id(), old);
    EXPECT_EQ(service.Find(old), nullptr);
    EXPECT_EQ(service.Find(user->Id()), user);
    service.Terminate(*user);
    EXPECT_EQ(service.Find(user->Id()), nullptr);
    // Moves past the idle time allowed. Bob's session is already terminated, so the sweep ends the
    // two that remain, carol's and dave's.
    now += std::chrono::minutes(21);
    EXPECT_EQ(service.Sweep(), 2);
    EXPECT_EQ(service.Count(), 0u);
}

// The length in the middle says where the value ends, so a value may contain dots: "name.3.a.b"
// reads as "a.b". A length of 9 for eight characters is refused, as are an empty name, a length
// that is not a number and one too large for 32 bits.
TEST(RecordKeys, KeysAreReadInTheFormTheTemplatesWriteAndMalformedOnesAreRefused) {
    struct Case {
        const char* text;
        bool ok;
        const char* name;
        const char* value;
    } cases[] = {
        {"id.8.0000ABCD", true, "id", "0000ABCD"}, {"name.3.a.b", true, "name", "a.b"}, {"id.0.", true, "id", ""},
        {"id.9.0000ABCD", false, "", ""},          {"id.8", false, "", ""},             {".1.x", false, "", ""},
        {"id.x.1", false, "", ""},                 {"id.99999999999.1", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string name, value;
        EXPECT_EQ(ParseRecordKey(c.text, name, value), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(value, c.value);
        // Writing the parsed parts again must give the same text, so the reader and the writer
        // cannot drift apart.
        EXPECT_EQ(FormatRecordKey(name, value), c.text);
    }
    TActionValue v;
    // The params value is itself an encoded list: %0A separates the entries and %3D is the equals
    // sign. An entry splits at its first equals sign, so "part=x=y" has the value "x=y".
    ASSERT_TRUE(ParseActionValue("M.A.Act?page=P&errorpage=E&mode=Edit&params=recId%3D7%0Apart%3Dx%3Dy", v));
    EXPECT_EQ(v.SuccessPage, "P");
    EXPECT_EQ(v.FailurePage, "E");
    EXPECT_EQ(v.Mode, "Edit");
    EXPECT_EQ(v.Params.Values("recId"), "7");
    EXPECT_EQ(v.Params.Values("part"), "x=y");
    EXPECT_EQ(FormatActionValue(v), "M.A.Act?page=P&errorpage=E&mode=Edit&params=recId%3D7%0Apart%3Dx%3Dy");
    // An action needs all three dotted parts, and the next check shows that markup characters in a
    // part are refused too.
    EXPECT_FALSE(ParseActionValue("M.A", v));
    EXPECT_FALSE(ParseActionValue("M.<b>.Act", v));
}

}  // namespace
