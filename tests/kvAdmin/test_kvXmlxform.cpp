// The interpreter of transformation documents, over small documents that the tests
// write: the instructions, paths, values, dates, skeletons, hooks and failures.
#include <gtest/gtest.h>
#include <libxml/tree.h>

#include <string>
#include <vector>

#include "Data/kvXmlNodes.h"
#include "fixtures/kvDataFiles.h"
#include "fixtures/kvTempDir.h"
#include "kvXmlxform.h"

namespace {

using kvtest::XmlElement;
using kvtest::XtrDocument;

XmlElement Sel(std::vector<std::pair<std::string, std::string>> attributes) { return {"Select", std::move(attributes)}; }

XmlElement Each(std::string from, std::string dest, std::vector<XmlElement> selects) {
    return {"SelectEach", {{"from", std::move(from)}, {"dest", std::move(dest)}}, std::move(selects)};
}

const XmlElement TwoUsers{"users",
                          {},
                          {{"user", {{"login", "ann"}, {"isAdmin", "true"}, {"when", "31.01.2024"}}},
                           {"user", {{"login", "bob"}, {"isAdmin", "no"}, {"when", "never"}}}}};

const std::string RowsSkeleton = kvtest::ElementXml({"P", {}, {{"ROWS", {}, {{"ROW"}}}}});

// The output text without its declaration line.
std::string Body(std::string text) {
    if (text.rfind("<?xml", 0) == 0) text.erase(0, text.find("?>") + 2);
    while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) text.erase(0, 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::string Transform(const XmlElement& source, const XtrDocument& rules, kv::TkvXMLTransform& transform) {
    kvtest::TempDir dir;
    auto file = dir.Write("rules.xtr", kvtest::XtrXml(rules));
    return Body(transform.TransformText(kvtest::DocumentXml(source), file.string()));
}

std::string Transform(const XmlElement& source, const XtrDocument& rules) {
    kv::TkvXMLTransform transform;
    return Transform(source, rules, transform);
}

TEST(XmlTransform, InstructionsFillTheSkeletonByTheirRules) {
    struct Case {
        const char* name;
        XmlElement source;
        std::vector<XmlElement> instructions;
        std::string result;
    } cases[] = {
        {"rows in source order, missing optional attributes not written",
         TwoUsers,
         {Each("\\users\\user", "P\\ROWS\\ROW", {Sel({{"from", "@login"}, {"dest", "@login"}, {"Optional", "1"}}),
                                                 Sel({{"from", "@email"}, {"dest", "@email"}, {"Optional", "1"}})})},
         "<P><ROWS><ROW login=\"ann\"/><ROW login=\"bob\"/></ROWS></P>"},
        {"no source rows: the template row goes",
         {"users"},
         {Each("\\users\\user", "P\\ROWS\\ROW", {Sel({{"from", "@login"}, {"dest", "@login"}})})},
         "<P><ROWS/></P>"},
        {"a missing value that is not optional is written empty, or as its Default on every row",
         TwoUsers,
         {Each("\\users\\user", "P\\ROWS\\ROW",
               {Sel({{"from", "@email"}, {"dest", "@email"}}), Sel({{"from", "@x"}, {"dest", "@x"}, {"Default", "d"}, {"Optional", "1"}})})},
         "<P><ROWS><ROW email=\"\" x=\"d\"/><ROW email=\"\" x=\"d\"/></ROWS></P>"},
        {"Map_Values: by name without case, an equal item stays, a miss becomes Default",
         TwoUsers,
         {Each("\\users\\user", "P\\ROWS\\ROW",
               {Sel({{"from", "@isAdmin"}, {"dest", "@a"}, {"Map_Values", "TRUE=1,FALSE=0"}, {"Default", "?"}}),
                Sel({{"from", "@login"}, {"dest", "@b"}, {"Map_Values", "Ann \"BOB\""}, {"Optional", "1"}})})},
         "<P><ROWS><ROW a=\"1\" b=\"Ann\"/><ROW a=\"?\" b=\"BOB\"/></ROWS></P>"},
        {"dates read with the pattern into the packet form; text that does not parse gives nothing",
         TwoUsers,
         {Each("\\users\\user", "P\\ROWS\\ROW",
               {Sel({{"from", "@when"}, {"dest", "@d"}, {"Format_Date", "dd.mm.yyyy"}, {"Optional", "1"}})})},
         "<P><ROWS><ROW d=\"20240131\"/><ROW/></ROWS></P>"},
        {"an element's value is the text of all its descendants; a constant value; paths step up and by index",
         {"doc", {}, {{"a", {}, {{"b", {}, {}, "y"}}, "x"}, {"c", {{"n", "0"}}}, {"c", {{"n", "1"}}}}},
         {Sel({{"from", "a"}, {"dest", "@text"}}), Sel({{"value", "fixed"}, {"dest", "@v"}}),
          Sel({{"from", "c[1]@n"}, {"dest", "@second"}}), Sel({{"from", "c[*]\\..\\a\\b"}, {"dest", "q\\@up"}}),
          Sel({{"from", "doc\\c[0]@n"}, {"dest", "@own"}})},
         "<P text=\"xy\" v=\"fixed\" second=\"1\" own=\"0\"><ROWS><ROW/></ROWS><q up=\"y\"/></P>"},
        {"a name step tries every element of that name until the rest resolves",
         {"users", {}, {{"user", {{"login", "ann"}}}, {"user", {}, {{"profile", {{"mail", "b@x"}}}}}}},
         {Sel({{"from", "user\\profile@mail"}, {"dest", "@mail"}})},
         "<P mail=\"b@x\"><ROWS><ROW/></ROWS></P>"},
        {"an optional element whose value is empty is removed from the skeleton",
         {"users"},
         {Sel({{"from", "@none"}, {"dest", "ROWS"}, {"Optional", "1"}}), Sel({{"from", "@none"}, {"dest", "text"}})},
         "<P><text></text></P>"},
        {"values of text elements are appended as text",
         TwoUsers,
         {Sel({{"from", "user@login"}, {"dest", "ROWS\\ROW"}})},
         "<P><ROWS><ROW>ann</ROW></ROWS></P>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Transform(c.source, {"1.0", "ToCds", c.instructions, RowsSkeleton}), c.result);
    }
}

TEST(XmlTransform, PacketDatesAreWrittenBackWithThePatternOrTheDefaultForms) {
    XmlElement packet{"P", {}, {{"ROW", {{"dt", "20240131T08:05:09:0000"}, {"d", "20240131T00:00:00:0000"}, {"bad", "x"}}}}};
    std::vector<XmlElement> instructions = {
        Sel({{"from", "ROW@dt"}, {"dest", "@a"}, {"Format_DateTime", ""}}),
        Sel({{"from", "ROW@dt"}, {"dest", "@b"}, {"Format_DateTime", "Default Format"}}),
        Sel({{"from", "ROW@d"}, {"dest", "@c"}, {"Format_Date", ""}}),
        Sel({{"from", "ROW@dt"}, {"dest", "@e"}, {"Format_Date", "dd.mm.yyyy"}}),
        Sel({{"from", "ROW@dt"}, {"dest", "@f"}, {"Format_Time", "hh:nn"}}),
        Sel({{"from", "ROW@dt"}, {"dest", "@g"}, {"Format_Time", ""}}),
        Sel({{"from", "ROW@bad"}, {"dest", "@h"}, {"Format_Date", ""}, {"Optional", "1"}}),
    };
    EXPECT_EQ(Transform(packet, {"1.0", "ToXml", instructions, "<out/>"}),
              "<out a=\"2024-01-31 08:05:09\" b=\"2024-01-31 08:05:09\" c=\"2024-01-31\" e=\"31.01.2024\" f=\"08:05\" "
              "g=\"08:05:09\"/>");
    // And read again into the packet form.
    XmlElement file{"f", {{"a", "2024-01-31 08:05:09"}, {"f", "08:05:09"}}};
    EXPECT_EQ(Transform(file, {"1.0", "ToCds",
                               {Sel({{"from", "@a"}, {"dest", "@a"}, {"Format_DateTime", ""}}),
                                Sel({{"from", "@f"}, {"dest", "@f"}, {"Format_Time", ""}})},
                               "<out/>"}),
              "<out a=\"20240131T08:05:09:0000\" f=\"08:05:09:0000\"/>");
}

TEST(XmlTransform, VersionsDirectionAndSkeletonFormsAreChecked) {
    struct Case {
        std::string version;
        const char* error;  // empty: accepted
    } versions[] = {{"1.0", ""}, {"2", ""}, {"", ""}, {"0.9", "Version of Transformation File not supported"},
                    {"-1", "Version of Transformation File not supported"}};
    for (const auto& c : versions) {
        SCOPED_TRACE(c.version);
        kv::TkvXMLTransform transform;
        XtrDocument rules{c.version, "ToCds", {}, "<out/>"};
        if (*c.error) {
            try {
                Transform(TwoUsers, rules, transform);
                ADD_FAILURE() << "accepted";
            } catch (const kv::TranslateException& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        } else {
            EXPECT_EQ(Transform(TwoUsers, rules, transform), "<out/>");
            EXPECT_EQ(transform.RulesVersion(), c.version);
            EXPECT_TRUE(transform.ToPacket());
        }
    }
    kv::TkvXMLTransform transform;
    // A skeleton element is copied: its first element is the output, and there is no ResultDom.
    XtrDocument element{"1.0", "ToXml", {Sel({{"from", "user@login"}, {"dest", "out\\@who"}})}, {}, XmlElement{"out"}};
    EXPECT_EQ(Transform(TwoUsers, element, transform), "<out who=\"ann\"/>");
    EXPECT_FALSE(transform.ToPacket());
    EXPECT_FALSE(transform.ResultDom());
    XtrDocument text{"1.0", "ToXml", {}, "<out/>"};
    EXPECT_EQ(Transform(TwoUsers, text, transform), "<out/>");
    EXPECT_TRUE(transform.ResultDom());

    for (const char* raw : {"", "just text", "<!-- a comment --><out/>"}) {
        SCOPED_TRACE(raw);
        XtrDocument bad{"1.0", "ToXml", {}, {}, {}, std::string(raw)};
        EXPECT_THROW(Transform(TwoUsers, bad, transform), kv::TranslateException);
    }
    XtrDocument broken{"1.0", "ToXml", {}, "<out>"};
    try {
        Transform(TwoUsers, broken, transform);
        ADD_FAILURE() << "a skeleton that does not parse was accepted";
    } catch (const kv::EDOMParseError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("XML Parse Error:\n\rReason: ", 0), 0u) << e.what();
    }
}

TEST(XmlTransform, SourcesAndTransformationDocumentsAreRequiredButAnEmptyTextAnswersEmpty) {
    kvtest::TempDir dir;
    auto rules = dir.Write("rules.xtr", kvtest::XtrXml({"1.0", "ToCds", {}, "<out/>"}));
    kv::TkvXMLTransform transform;
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {"no source", [&] { transform.TransformSource(); }, "XMLDataFile must be specified"},
        {"no rules", [&] { transform.TransformText("<a/>", ""); }, "TransformationFile must be specified"},
        {"no rules, empty text", [&] { transform.TransformText("", ""); }, "TransformationFile must be specified"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "no failure";
        } catch (const kv::TranslateException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_EQ(transform.TransformText("", rules.string()), "");
    EXPECT_FALSE(transform.ResultDom());
    // The sources in their order: a file, a text, a document.
    transform.TransformationFile = rules.string();
    transform.SourceText = kvtest::DocumentXml(TwoUsers);
    EXPECT_EQ(Body(transform.TransformSource()), "<out/>");
    transform.SourceFileName = (dir.path() / "missing.xml").string();
    EXPECT_THROW(transform.TransformSource(), kv::EDOMParseError);
    EXPECT_THROW(transform.TransformText("<a>", ""), kv::EDOMParseError);
}

TEST(XmlTransform, HooksSeeEveryRowAndOnTranslateMayChangeAValue) {
    kv::TkvXMLTransform transform;
    std::vector<std::string> calls;
    transform.BeforeEachRowSet = [&](kv::TkvXMLTransform&, const std::string& id, xmlNode*, xmlNode*) {
        calls.push_back("set " + id);
    };
    transform.BeforeEachRow = [&](kv::TkvXMLTransform&, const std::string&, xmlNode*, xmlNode* source) {
        std::string login;
        kv::XmlAttributeText(source, "login", login);
        calls.push_back("row " + login);
    };
    transform.AfterEachRowSet = [&](kv::TkvXMLTransform&, const std::string&, xmlNode*, xmlNode*) { calls.push_back("end"); };
    transform.OnTranslate = [&](kv::TkvXMLTransform&, const std::string& id, xmlNode*, std::string& value, xmlNode*) {
        if (id == "up") value = "<" + value + ">";
    };
    XmlElement each = Each("\\users\\user", "P\\ROWS\\ROW", {Sel({{"from", "@login"}, {"dest", "@login"}, {"id", "up"}})});
    each.attributes.push_back({"id", "users"});
    EXPECT_EQ(Transform(TwoUsers, {"1.0", "ToCds", {each}, RowsSkeleton}, transform),
              "<P><ROWS><ROW login=\"&lt;ann&gt;\"/><ROW login=\"&lt;bob&gt;\"/></ROWS></P>");
    EXPECT_EQ(calls, (std::vector<std::string>{"set users", "row ann", "row bob", "end"}));
}

TEST(XmlTransform, EntitiesThatADocumentDeclaresAreNotExpanded) {
    kvtest::TempDir dir;
    auto secret = dir.Write("secret.txt", "SECRET");
    std::string laughs = "<!ENTITY a \"lol\">";
    for (char c = 'b'; c <= 'j'; ++c) {
        std::string ref = std::string("&") + static_cast<char>(c - 1) + ";";
        std::string ten;
        for (int i = 0; i < 10; ++i) ten += ref;
        laughs += std::string("<!ENTITY ") + c + " \"" + ten + "\">";
    }
    // (An attribute may not name an external entity: the file goes into the element.)
    auto document = [](const std::string& declarations, const std::string& reference, const std::string& content) {
        return "<?xml version=\"1.0\"?><!DOCTYPE users [" + declarations + "]><users><user login=\"x" + reference +
               "y\"><n>" + content + "</n></user></users>";
    };
    const std::string small = "<!ENTITY inner \"INNER\"><!ENTITY file SYSTEM \"file://" + secret.string() + "\">";
    auto rules = dir.Write("rules.xtr", kvtest::XtrXml({"1.0", "ToCds",
                                                         {Sel({{"from", "user@login"}, {"dest", "@login"}}),
                                                          Sel({{"from", "user\\n"}, {"dest", "@n"}})},
                                                         "<out/>"}));
    kv::TkvXMLTransform transform;
    // A document that names its own entities and a file: read, with neither expanded.
    std::string result = Body(transform.TransformText(document(small, "&inner;", "&inner;&file;"), rules.string()));
    EXPECT_EQ(result, "<out login=\"xy\" n=\"\"/>");
    // Nested entities that would grow to gigabytes: refused by the parser or not expanded.
    try {
        result = Body(transform.TransformText(document(laughs, "&j;", "&j;"), rules.string()));
        EXPECT_LT(result.size(), 200u);
    } catch (const kv::EDOMParseError&) {
    }
}

TEST(XmlTransform, TheSourcesDeclaredEncodingIsReported) {
    struct Case {
        std::string source;
        const char* encoding;
    } cases[] = {
        {kvtest::DocumentXml(TwoUsers), "UTF-8"},
        {kvtest::Latin1Xml(kvtest::DocumentXml({"users", {{"n", "J\xC3\xBCrgen"}}})), "ISO-8859-1"},
        {kvtest::DocumentXml(TwoUsers, ""), ""},
    };
    kvtest::TempDir dir;
    auto rules = dir.Write("rules.xtr", kvtest::XtrXml({"1.0", "ToCds", {}, "<out/>"}));
    for (const auto& c : cases) {
        kv::TkvXMLTransform transform;
        transform.TransformText(c.source, rules.string());
        EXPECT_EQ(transform.SourceEncoding(), c.encoding);
    }
}

}  // namespace
