// Adapter fields of each kind: their values, display texts and controls, what they take
// from a posted form (through a stub content parser for files), the values list prepared
// once per request; and the markup of the layouts and command buttons.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/web/kvWebDriver.h"
#include "Web/kvAdapterDispatcher.h"
#include "Web/kvScriptPageProducer.h"
#include "Web/kvWebComponents.h"
#include "Web/kvWebContent.h"
#include "Web/kvWebModules.h"
#include "Web/kvWebRequest.h"
#include "Web/kvWebSessions.h"

namespace {

using namespace kv::web;

// A module of its own, outside any request.
struct Standalone {
    // The order of the members matters: the module is built from the list and the adapter from the
    // module, and they are destroyed in reverse.
    TWebModuleList modules{std::vector<std::shared_ptr<const TWebModuleFactory>>{}};
    TWebDataModule module{modules};
    TAdapter adapter{module, "Form"};
};

// Each entry has a display text first and the stored value second. The first text contains markup
// characters, so that any place that forgets to escape it shows up in the expected strings.
void Colours(TValuesList& list) {
    list.Add("Red <r>", "r");
    list.Add("Green", "g");
    list.Add("Blue", "b");
}

TEST(FieldKinds, EachKindAnswersItsValueDisplayTextAndControl) {
    // One row per kind of field and the three things it must answer. A Boolean reads "on", "1" and
    // "True" as True, while an empty text and "yes" give False. A multi-value field has an empty
    // Value and joins its display texts with a comma. A password keeps its value but shows it
    // neither as display text nor in the control.
    struct Case {
        const char* name;
        TAdapterFieldKind kind;
        // With no entry neither handler is set, as in the file and user name rows, and the field
        // answers from its own defaults.
        std::vector<std::string> values;  // one: OnGetValue; several: OnGetValues
        bool colours;                     // a values list of colours
        TInputKind input;
        // The value is raw text, while displayText and control are finished HTML. So a<b in the
        // first row stays as it is in value and becomes a&lt;b in the other two.
        std::string value, displayText, control;
    } cases[] = {
        {"text", TAdapterFieldKind::Text, {"a<b\"'"}, false, TInputKind::Default, "a<b\"'", "a&lt;b&quot;'",
         "<input type=\"text\" name=\"F\" value=\"a&lt;b&quot;'\">"},
        {"Boolean posted on", TAdapterFieldKind::Boolean, {"on"}, false, TInputKind::Default, "True", "True",
         "<input type=\"checkbox\" name=\"F\" value=\"on\" checked>"},
        {"Boolean 1", TAdapterFieldKind::Boolean, {"1"}, false, TInputKind::Default, "True", "True",
         "<input type=\"checkbox\" name=\"F\" value=\"on\" checked>"},
        {"Boolean True", TAdapterFieldKind::Boolean, {"True"}, false, TInputKind::Default, "True", "True",
         "<input type=\"checkbox\" name=\"F\" value=\"on\" checked>"},
        {"Boolean empty", TAdapterFieldKind::Boolean, {""}, false, TInputKind::Default, "False", "False",
         "<input type=\"checkbox\" name=\"F\" value=\"on\">"},
        {"Boolean other text", TAdapterFieldKind::Boolean, {"yes"}, false, TInputKind::Default, "False", "False",
         "<input type=\"checkbox\" name=\"F\" value=\"on\">"},
        {"multi-value select", TAdapterFieldKind::MultiValue, {"r", "b"}, true, TInputKind::Default, "",
         "Red &lt;r&gt;, Blue",
         "<select name=\"F\" multiple><option value=\"r\" selected>Red &lt;r&gt;</option>"
         "<option value=\"g\">Green</option><option value=\"b\" selected>Blue</option></select>"},
        {"single select from the values list", TAdapterFieldKind::Text, {"g"}, true, TInputKind::Default, "g", "Green",
         "<select name=\"F\"><option value=\"r\">Red &lt;r&gt;</option><option value=\"g\" selected>Green</option>"
         "<option value=\"b\">Blue</option></select>"},
        {"value outside the list", TAdapterFieldKind::Text, {"x<"}, true, TInputKind::Default, "x<", "x&lt;",
         "<select name=\"F\"><option value=\"r\">Red &lt;r&gt;</option><option value=\"g\">Green</option>"
         "<option value=\"b\">Blue</option></select>"},
        {"radio", TAdapterFieldKind::Text, {"b"}, true, TInputKind::Radio, "b", "Blue",
         "<input type=\"radio\" name=\"F\" value=\"r\">Red &lt;r&gt; <input type=\"radio\" name=\"F\" value=\"g\">Green "
         "<input type=\"radio\" name=\"F\" value=\"b\" checked>Blue "},
        {"memo", TAdapterFieldKind::Memo, {"line 1\r\n<x> & y"}, false, TInputKind::Default, "line 1\r\n<x> & y",
         "line 1\r\n&lt;x&gt; &amp; y", "<textarea name=\"F\">line 1\r\n&lt;x&gt; &amp; y</textarea>"},
        {"password", TAdapterFieldKind::Password, {"hunter2"}, false, TInputKind::Default, "hunter2", "",
         "<input type=\"password\" name=\"F\">"},
        {"file", TAdapterFieldKind::File, {}, false, TInputKind::Default, "", "", "<input type=\"file\" name=\"F\">"},
        {"display", TAdapterFieldKind::Display, {"<i>"}, false, TInputKind::Default, "<i>", "&lt;i&gt;", "&lt;i&gt;"},
        {"named display", TAdapterFieldKind::NamedDisplay, {"n"}, false, TInputKind::Default, "n", "n", "n"},
        {"user name outside a session", TAdapterFieldKind::UserName, {}, false, TInputKind::Default, "", "", ""},
        {"hidden", TAdapterFieldKind::Text, {"k\"1"}, false, TInputKind::Hidden, "k\"1", "k&quot;1",
         "<input type=\"hidden\" name=\"F\" value=\"k&quot;1\">"},
    };
    Standalone s;
    // One list serves all the rows that ask for colours. The fields hold a pointer to it, so it
    // has to outlive them.
    TValuesList colours;
    colours.OnPrepareStrings = Colours;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TAdapterField f(s.adapter, "F", c.kind);
        std::vector<std::string> values = c.values;
        // A single value goes through OnGetValue and several go through OnGetValues, so that both
        // ways of supplying a field are exercised.
        if (values.size() == 1) f.OnGetValue = [&](TAdapterField&, std::string& v) { v = values[0]; };
        if (values.size() > 1) f.OnGetValues = [&](TAdapterField&, std::vector<std::string>& v) { v = values; };
        // Assigning a list is what turns a text field into a select: the same kind without one
        // gives a plain text input.
        if (c.colours) f.ValuesList = &colours;
        EXPECT_EQ(f.Value(), c.value);
        EXPECT_EQ(f.DisplayText(), c.displayText);
        TFieldColumn column;
        column.Field = &f;
        column.InputKind = c.input;
        EXPECT_EQ(TAdapterFieldGroup::Control(column, false), c.control);
        // The second argument selects browse mode. There the control is replaced by the display
        // text, so a password shows nothing and a select shows the text of its chosen entry.
        EXPECT_EQ(TAdapterFieldGroup::Control(column, true), c.displayText) << "browse mode shows the display text";
    }
}

TEST(FieldKinds, ColumnsSetSizeMaximumClassAndAuthoredAttributesAndADisplayTextHandlerAnswersHTML) {
    Standalone s;
    TAdapterField f(s.adapter, "F");
    // The field's own width becomes the size attribute as long as the column sets none.
    f.DisplayWidth = 10;
    f.OnGetValue = [](TAdapterField&, std::string& v) { v = "v"; };
    TFieldColumn column;
    column.Field = &f;
    column.MaxLength = 5;
    column.StyleRule = "wide";
    // Authored attributes are added to the tag as they are written, which is why the text starts
    // with a space of its own.
    column.CustomAttributes = " onChange=\"go()\"";
    EXPECT_EQ(TAdapterFieldGroup::Control(column, false),
              "<input type=\"text\" name=\"F\" value=\"v\" class=\"wide\" size=\"10\" maxlength=\"5\" onChange=\"go()\">");
    // The column's width now wins over the field's 10, and the size changes to 3.
    column.DisplayWidth = 3;
    // InputName replaces the field's name in the name attribute.
    f.InputName = "Other";
    EXPECT_EQ(TAdapterFieldGroup::Control(column, false),
              "<input type=\"text\" name=\"Other\" value=\"v\" class=\"wide\" size=\"3\" maxlength=\"5\" onChange=\"go()\">");
    // The handler receives the text the field would have shown and may wrap it. Its result is
    // taken as HTML and not escaped again, so the tags survive.
    f.OnGetDisplayText = [](TAdapterField&, std::string& html) { html = "<b>" + html + "</b>"; };
    EXPECT_EQ(f.DisplayText(), "<b>v</b>");
}

// --- posted forms ----------------------------------------------------------------------

// A stub parser of "application/x-kvtest-files" bodies: the first line holds URL-encoded
// fields, each further line one file as "field:file name:content".
class TStubFilesParser : public TAbstractContentParser {
public:
    // The body is read up to the upload limit and kept in body_. The first line is parsed as query
    // fields and the remaining lines as files, whose contents are views into body_ and not copies.
    TStubFilesParser(TWebRequest& request, const TContentLimits& limits)
        : body_(ReadBoundedContent(request, limits.MaxUpload)) {
        std::string_view rest = body_;
        std::size_t eol = rest.find('\n');
        // Without a line break eol is npos, so substr takes the whole body as fields and the loop
        // below does not run.
        fields_ = ExtractQueryFields(std::string(rest.substr(0, eol)));
        while (eol != std::string_view::npos) {
            // Drops the line just handled together with its break. The next eol is looked up
            // before the line is examined, so the continue below cannot repeat the same line.
            rest.remove_prefix(eol + 1);
            eol = rest.find('\n');
            std::string_view line = rest.substr(0, eol);
            std::size_t a = line.find(':'), b = line.find(':', a + 1);
            // Skips lines that lack two colons. This includes the empty line left after the final
            // break when a request carries no files. If the first colon is missing, a + 1 wraps to
            // 0, and this test still rejects the line.
            if (a == std::string_view::npos || b == std::string_view::npos) continue;
            // For "Upload:a.txt:hello" a is 6 and b is 12, which gives the field "Upload", the
            // file name "a.txt" and the content "hello". Only the first two colons separate, so
            // the content may contain more.
            files_.push_back({std::string(line.substr(0, a)), std::string(line.substr(a + 1, b - a - 1)), "text/plain",
                              line.substr(b + 1)});
        }
    }
    const TWebFields& ContentFields() const override { return fields_; }
    const TUploadedFiles& Files() const override { return files_; }

private:
    // Must stay unchanged while files_ is in use, because the file contents point into it.
    std::string body_;
    TWebFields fields_;
    TUploadedFiles files_;
};

// What the fields of the page were given, one line per update.
std::vector<std::string>& Updates() {
    // Kept outside the page because the handler creates the page from a factory and the tests have
    // no pointer to it. The list outlives a test, so the fixture clears it.
    static std::vector<std::string> updates;
    return updates;
}
int& Prepared() {
    // Counts how often the page's values list was filled. Like the updates it is static, and the
    // fixture sets it back to zero.
    static int prepared = 0;
    return prepared;
}

// A page with one adapter that has a field of each kind the posting tests need and an action that
// takes the posted values. The handlers write what they receive to Updates(), where a test can
// compare it after the request is over.
class TFieldsPage : public TWebAppPageModule {
public:
    TFieldsPage(TWebModuleList& owner, const TWebPageInfo& info)
        : TWebAppPageModule(owner, info),
          Form(*this, "Form"),
          Name(Form, "Name"),
          Active(Form, "Active", TAdapterFieldKind::Boolean),
          Tags(Form, "Tags", TAdapterFieldKind::MultiValue),
          Notes(Form, "Notes", TAdapterFieldKind::Memo),
          Secret(Form, "Secret", TAdapterFieldKind::Password),
          Upload(Form, "Upload", TAdapterFieldKind::File),
          Shown(Form, "Shown", TAdapterFieldKind::Display),
          Fixed(Form, "Fixed"),
          Apply(Form, "Apply") {
        TWebAppComponents& app = *WebAppComponents();
        // The page uses the process-wide sessions service, which the fixture clears when a test
        // ends.
        app.SessionsService = &SessionsService();
        // The dispatcher is a member of this page. It is entered in the application components so
        // that the __action of a request can reach the adapter's action.
        app.AdapterDispatcher = &Dispatcher;
        Fixed.ReadOnly = true;
        Colours.OnPrepareStrings = [](TValuesList& list) {
            // The qualified name is needed because the member Colours hides the function of the
            // same name inside this class.
            ++Prepared();
            ::Colours(list);
        };
        Tags.ValuesList = &Colours;
        // The current choice is Green, so the page shows that option as selected before anything
        // is posted.
        Tags.OnGetValues = [](TAdapterField&, std::vector<std::string>& v) { v = {"g"}; };
        // The loop covers the display and read-only fields as well. If one of them did accept a
        // posted value, it would leave a line in Updates() and fail the comparison.
        for (TAdapterField* f : Form.Fields())
            f->OnUpdateValue = [](TAdapterField& field, const TActionFieldValue& value) {
                std::string line = field.Name() + "=";
                // Joins several values with a bar, so that r and b for Tags are recorded as
                // "Tags=r|b".
                for (std::size_t i = 0; i < value.Values.size(); ++i) line += (i ? "|" : "") + value.Values[i];
                Updates().push_back(line);
            };
        // Throwing refuses the whole set: with a.txt and run.exe posted together, a.txt is not
        // uploaded either. The message ends up in the form's errors, which the page prints.
        Upload.OnValidateFiles = [](TAdapterField&, const std::vector<const TUploadedFile*>& files) {
            for (const TUploadedFile* f : files)
                if (f->FileName.ends_with(".exe")) throw kv::Exception("Files of this kind are not taken: " + f->FileName);
        };
        // The content is copied into a string because it is a view into the parser's body, while
        // Updates() is read after the request has ended.
        Upload.OnUploadFiles = [](TAdapterField&, const std::vector<const TUploadedFile*>& files) {
            for (const TUploadedFile* f : files)
                Updates().push_back("upload " + f->FileName + "=" + std::string(f->Content));
        };
        // Hands the request to the adapter, which offers each field its posted values. That is
        // what leads to the update, validation and upload handlers above.
        Apply.OnExecute = [this](TAdapterAction&, TActionRequest& r) { Form.UpdateFieldsFromRequest(r); };
        auto producer = std::make_unique<TAdapterPageProducer>(*this);
        // The values list is used three times: by the select, and twice by the script.
        producer->HTMLDoc = "<%=Form.Tags.ValuesList.length%>,<%=Form.Tags.DisplayText%>"
                            "<%for (var e = new Enumerator(Form.Errors); !e.atEnd(); e.moveNext()) {%>"
                            "<p class=\"error\"><%=HTMLEncode(e.item().Message)%></p><%}%><#SERVERSCRIPT>";
        auto& form = producer->Components.Add<TAdapterForm>();
        // In Edit mode the fields are written as input controls, and the test needs those for a
        // form that can be posted.
        form.Add<TAdapterFieldGroup>(&Form).Mode = "Edit";
        TCommandButton apply;
        // The rendered button carries this action's full name as its value, and the fixture's Post
        // reads it from there.
        apply.Action = &Apply;
        form.Add<TAdapterCommandGroup>(&Form).Commands.push_back(apply);
        // Ownership moves to the page last, because the local pointer is empty afterwards.
        PageProducer = std::move(producer);
    }
    TAdapterDispatcher Dispatcher;
    TValuesList Colours;
    // Declared before the fields and the action because they are constructed with a reference to
    // it. Members are initialised in this order, whatever the order in the constructor's list.
    TAdapter Form;
    TAdapterField Name, Active, Tags, Notes, Secret, Upload, Shown, Fixed;
    TAdapterAction Apply;
};

// Sets up the state these tests share with the rest of the process, namely the registered parser,
// the sessions and the two static records, and takes the parser and the sessions away again at the
// end.
class PostedFields : public ::testing::Test {
protected:
    PostedFields() {
        Updates().clear();
        Prepared() = 0;
        // The first function decides by content type whether this parser applies, the second
        // creates it for the request. The name is the key by which the destructor withdraws it.
        RegisterContentParser({"kvtest files",
                               [](const TWebRequest& r) { return r.ContentType() == "application/x-kvtest-files"; },
                               [](TWebRequest& r, const TContentLimits& limits) {
                                   return std::unique_ptr<TAbstractContentParser>(
                                       std::make_unique<TStubFilesParser>(r, limits));
                               }});
        handler.AddWebModuleFactory(WebAppPageModuleFactory<TFieldsPage>({"Fields", "", true}));
    }
    ~PostedFields() override {
        // The page modules go first, while the parser and the sessions are still in place.
        handler.FreeModules();
        UnregisterContentParser("kvtest files");
        SessionsService().Clear();
    }
    // Posts the fields (and files) with the page's action and token.
    kvtest::DriverAnswer Post(kvtest::WebDriver& d, const std::string& fields, const std::string& files = {}) {
        // The page is fetched first because the post needs its action name and its token. A test
        // that calls Post therefore makes two requests per call.
        kvtest::DriverAnswer page = d.Get("/Fields");
        auto forms = kvtest::ParseForms(page.Body);
        EXPECT_EQ(forms.size(), 1u);
        // Ends here without a form, since the lines below read element 0.
        if (forms.empty()) return page;
        kvtest::DriverRequest r;
        r.Method = "POST";
        r.PathInfo = "/Fields";
        r.ContentType = "application/x-kvtest-files";
        // Builds the format of the stub parser: action, token and the given fields on the first
        // line, then a line break, then the files. The break is written even when there are no
        // files.
        r.Body = "__action=" + HTTPEncode(forms[0].Buttons.at(0).second) + "&__token=" + forms[0].Value("__token") +
                 (fields.empty() ? "" : "&" + fields) + "\n" + files;
        // Cleared after the page was fetched, so that what remains afterwards comes from the post
        // alone.
        Updates().clear();
        return d.Send(r);
    }
    TWebRequestHandler handler;
};

TEST_F(PostedFields, EachKindTakesWhatItsControlPosts) {
    // Each row gives the posted fields and files and the exact list of updates they must cause.
    // The updates follow the order of the form's fields and not that of the request:
    // "Active=on&Name=a%3Cb" records Name first. A browser posts nothing for an unticked box, so
    // rows without Active still expect "Active=False".
    struct Case {
        const char* name;
        std::string fields, files;
        std::vector<std::string> updates;
        // A null pointer means that the page must show no error at all.
        const char* error;
    } cases[] = {
        {"an unticked box posts nothing and reads False; absent text fields are left alone",
         "",
         "",
         {"Active=False"},
         nullptr},
        {"a ticked box posts on",
         "Active=on&Name=a%3Cb",
         "",
         {"Name=a<b", "Active=True"},
         nullptr},
        {"several values of a multiple select, a memo with its breaks, a password",
         "Tags=r&Tags=b&Notes=one%0D%0Atwo&Secret=s3",
         "",
         {"Active=False", "Tags=r|b", "Notes=one\r\ntwo", "Secret=s3"},
         nullptr},
        {"display and read-only fields take nothing",
         "Shown=x&Fixed=y",
         "",
         {"Active=False"},
         nullptr},
        {"files are validated, then uploaded",
         "",
         "Upload:a.txt:hello\nUpload:b.txt:world\nOther:c.txt:ignored",
         {"Active=False", "upload a.txt=hello", "upload b.txt=world"},
         nullptr},
        {"a file the validation refuses is not uploaded",
         "",
         "Upload:a.txt:hello\nUpload:run.exe:MZ",
         {"Active=False"},
         "Files of this kind are not taken: run.exe"},
    };
    kvtest::WebDriver d(handler);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::DriverAnswer a = Post(d, c.fields, c.files);
        // The status is 200 for a refused file too, because the refusal is reported within the
        // page.
        EXPECT_EQ(a.Status, 200) << a.Body;
        // Compares the whole list, so an unexpected extra update fails as surely as a missing one.
        EXPECT_EQ(Updates(), c.updates);
        if (c.error)
            EXPECT_NE(a.Body.find(std::string("<p class=\"error\">") + c.error + "</p>"), std::string::npos) << a.Body;
        else
            EXPECT_EQ(a.Body.find("class=\"error\""), std::string::npos) << a.Body;
    }
}

TEST_F(PostedFields, TheValuesListIsPreparedOncePerRequestHoweverOftenItIsUsed) {
    kvtest::WebDriver d(handler);
    kvtest::DriverAnswer first = d.Get("/Fields");
    // The first eight characters are the length of the list, a comma, the display text and the
    // start of the markup that follows. Including the "<" proves that the display text ends after
    // Green.
    EXPECT_EQ(first.Body.substr(0, 8), "3,Green<") << first.Body;
    EXPECT_NE(first.Body.find("<option value=\"g\" selected>Green</option>"), std::string::npos);
    // The script and the select have both used the list by now, yet it was filled once.
    EXPECT_EQ(Prepared(), 1);
    d.Get("/Fields");
    EXPECT_EQ(Prepared(), 2) << "each request prepares it again";
}

// --- markup of layouts and buttons -----------------------------------------------------

TEST(Layouts, AFormLayoutBreaksRowsAfterItsColumnsAndATableTakesAWholeRow) {
    // Two columns mean four cells to a row, since a field takes one cell for its caption and one
    // for its control. A and B fill the first row and C opens the second.
    TFormLayout layout(2);
    EXPECT_EQ(layout.Table(" class=\"x\""), "") << "no cell, no table";
    layout.LayoutField("A", "<input a>", " class=\"cap\"");
    layout.LayoutField("B", "<input b>", "");
    layout.LayoutField("C", "<input c>", "");
    // The cell for a table spans 2 x 2 = 4 cells, and the button placed after it begins a new row.
    layout.LayoutTable("<table>t</table>");
    layout.LayoutButton("<button>1</button>");
    EXPECT_EQ(layout.Table(" class=\"x\""),
              "<table class=\"x\">\n"
              "<tr><td class=\"cap\">A</td><td><input a></td><td>B</td><td><input b></td></tr>\n"
              "<tr><td>C</td><td><input c></td><td colspan=\"4\"><table>t</table></td></tr>\n"
              "<tr><td><button>1</button></td></tr>\n"
              "</table>\n");
}

TEST(Layouts, ALayoutGroupPlacesTheFieldsButtonsAndHTMLOfItsChildrenInOneTable) {
    Standalone s;
    TAdapterField name(s.adapter, "Name");
    // The label is plain text with markup characters and must be escaped in the caption cell.
    name.DisplayLabel = "Your <name>";
    name.OnGetValue = [](TAdapterField&, std::string& v) { v = "ann"; };
    TAdapterField key(s.adapter, "Key");
    key.OnGetValue = [](TAdapterField&, std::string& v) { v = "7"; };
    TAdapterAction save(s.adapter, "Save");
    // The module's name is the first part of the action's full name, which makes the button's
    // value "M.Form.Save".
    s.module.Name = "M";

    // The children are rendered in the order in which they are added, into a single table that
    // takes its attributes from the group.
    TLayoutGroup group;
    group.DisplayColumns = 2;
    group.CellPadding = 3;
    group.Width = "100%";
    group.StyleRule = "grp";
    group.CustomAttributes = " id=\"g\"";
    group.Add<THTMLCode>("<b>intro</b>");
    auto& fields = group.Add<TAdapterFieldGroup>(&s.adapter);
    fields.Mode = "Edit";
    TFieldColumn nameColumn;
    nameColumn.Field = &name;
    nameColumn.CaptionStyle = "cap";
    // The vector stores a copy, so a column has to be complete before it is added.
    fields.Columns.push_back(nameColumn);
    TFieldColumn keyColumn;
    keyColumn.Field = &key;
    // A hidden field gets no caption. Its input sits in a cell that spans the four cells of a row.
    keyColumn.InputKind = TInputKind::Hidden;
    fields.Columns.push_back(keyColumn);
    TCommandButton b;
    b.Action = &save;
    group.Add<TAdapterCommandGroup>(&s.adapter).Commands.push_back(b);
    // An invisible child adds no cell, so its text must be absent from the table below.
    group.Add<THTMLCode>("not shown").Visible = false;

    // Without a parent layout the group returns its own table.
    EXPECT_EQ(group.Content(nullptr),
              "<table class=\"grp\" width=\"100%\" cellpadding=\"3\" id=\"g\">\n"
              "<tr><td colspan=\"4\"><b>intro</b></td></tr>\n"
              "<tr><td class=\"cap\">Your &lt;name&gt;</td><td><input type=\"text\" name=\"Name\" value=\"ann\"></td>"
              "<td colspan=\"4\"><input type=\"hidden\" name=\"Key\" value=\"7\"></td></tr>\n"
              "<tr><td><button type=\"submit\" name=\"__action\" value=\"M.Form.Save\">Save</button></td></tr>\n"
              "</table>\n");

    // Inside a parent layout the group is one cell of it.
    TFormLayout parent(1);
    // With a parent the group returns nothing and places its table in the parent instead. The
    // parent has one column, so the cell there spans two.
    EXPECT_EQ(group.Content(&parent), "");
    // rfind with position 0 can match only at the start, which makes this a test of how the text
    // begins.
    EXPECT_EQ(parent.Table({}).rfind("<table>\n<tr><td colspan=\"2\"><table class=\"grp\"", 0), 0u) << parent.Table({});
}

// Answers "/i/<name>.gif" for enabled buttons and "/i/<name>-off.gif" for disabled ones.
class TStubImages : public TBaseImageProducer {
public:
    // The name is passed through into the address, so the tests can tell whether the button asked
    // for the action's name or for its own image name.
    std::string GetImageURL(std::string_view name, std::string_view, TImageEvent event) override {
        return "/i/" + std::string(name) + (event == TImageEvent::Disabled ? "-off" : "") + ".gif";
    }
};

TEST(CommandButtons, ImageButtonsShowTheProducersImageAndFallBackToTheCaption) {
    Standalone s;
    s.module.Name = "M";
    TAdapterAction del(s.adapter, "Delete");
    TAdapterAction off(s.adapter, "Off");
    // A disabled action is still shown under WhenNotVisible. It disappears only in the row that
    // uses WhenNotEnabled.
    off.Enabled = false;
    TAdapterAction gone(s.adapter, "Gone");
    // With this access nobody may run the action, and its button is hidden even under
    // WhenNotVisible.
    gone.ExecuteAccess = "N/A";
    TStubImages images;
    // The base class supplies no image, so it stands for a producer that has none to offer.
    TBaseImageProducer none;
    // Each row combines an action, a kind of button and a producer with the exact markup expected.
    // An empty image name or caption falls back to the action's name: Delete gives "/i/Delete.gif"
    // with the alternative text "Delete". An empty html means that the button is not written at
    // all.
    struct Case {
        const char* name;
        TAdapterAction* action;
        TCommandKind kind;
        // May be null, as in the disabled submit row, and the button then shows its caption.
        IImageProducer* producer;
        std::string imageName, caption;
        TCommandHide hide;
        std::string html;
    } cases[] = {
        {"submit with an image", &del, TCommandKind::Submit, &images, "", "", TCommandHide::WhenNotVisible,
         "<button type=\"submit\" name=\"__action\" value=\"M.Form.Delete\"><img src=\"/i/Delete.gif\" alt=\"Delete\" "
         "border=\"0\"></button>"},
        {"image kind, own image name and caption", &del, TCommandKind::Image, &images, "bin", "Drop <it>",
         TCommandHide::WhenNotVisible,
         "<button type=\"submit\" name=\"__action\" value=\"M.Form.Delete\"><img src=\"/i/bin.gif\" "
         "alt=\"Drop &lt;it&gt;\" border=\"0\"></button>"},
        {"a producer without images shows the caption", &del, TCommandKind::Image, &none, "", "",
         TCommandHide::WhenNotVisible,
         "<button type=\"submit\" name=\"__action\" value=\"M.Form.Delete\">Delete</button>"},
        {"anchor with an image", &del, TCommandKind::Anchor, &images, "", "", TCommandHide::WhenNotVisible,
         "<a href=\"?__action=M.Form.Delete\"><img src=\"/i/Delete.gif\" alt=\"Delete\" border=\"0\"></a>"},
        {"disabled image: the disabled image, no link", &off, TCommandKind::Image, &images, "", "",
         TCommandHide::WhenNotVisible, "<span><img src=\"/i/Off-off.gif\" alt=\"Off\" border=\"0\"></span>"},
        {"disabled submit", &off, TCommandKind::Submit, nullptr, "", "", TCommandHide::WhenNotVisible,
         "<button type=\"submit\" name=\"__action\" value=\"M.Form.Off\" disabled>Off</button>"},
        {"hidden when not enabled", &off, TCommandKind::Image, &images, "", "", TCommandHide::WhenNotEnabled, ""},
        {"an action nobody may run is hidden", &gone, TCommandKind::Image, &images, "", "",
         TCommandHide::WhenNotVisible, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new button for each row, so that no setting carries over from the row before.
        TCommandButton b;
        b.Action = c.action;
        b.Kind = c.kind;
        b.ImageProducer = c.producer;
        b.ImageName = c.imageName;
        b.Caption = c.caption;
        b.Hide = c.hide;
        EXPECT_EQ(TAdapterCommandGroup::Command(&s.adapter, b), c.html);
    }
}

}  // namespace
