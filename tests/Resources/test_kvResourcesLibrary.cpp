// The built kvResources.so: its exports and the items it holds.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <regex>
#include <set>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "kvResources.h"

namespace {

std::string Item(const char* name, bool* found = nullptr) {
    const void* data = nullptr;
    std::int32_t size = 0;
    bool ok = kvGetResource(name, &data, &size);
    if (found) *found = ok;
    std::string bytes = ok ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size)) : "";
    kvFreeResource(&data);
    EXPECT_EQ(data, nullptr);
    return bytes;
}

std::string Part(const std::string& name, bool* found = nullptr) {
    const void* data = nullptr;
    std::int32_t size = 0;
    bool ok = kvGetThemePart(name.c_str(), &data, &size);
    if (found) *found = ok;
    std::string bytes = ok ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size)) : "";
    kvFreeThemePart(&data);
    EXPECT_EQ(data, nullptr);
    return bytes;
}

std::vector<std::string> PartNames(const char* theme) {
    std::vector<std::string> names;
    const char* text = kvGetThemeParts(theme);
    if (!text) return names;
    std::string all = text;
    std::size_t start = 0;
    while (start < all.size()) {
        auto end = all.find("\r\n", start);
        names.push_back(all.substr(start, end - start));
        start = end == std::string::npos ? all.size() : end + 2;
    }
    return names;
}

struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

Doc Parse(const std::string& bytes) {
    return Doc(xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                             XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

std::string Name(const xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

std::vector<const xmlNode*> Elements(const xmlNode* parent) {
    std::vector<const xmlNode*> out;
    for (const xmlNode* n = parent ? parent->children : nullptr; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE) out.push_back(n);
    return out;
}

std::string Attr(const xmlNode* node, const char* name) {
    xmlChar* v = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    std::string s = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
}

TEST(ResourcesLibrary, ExportsOnlyTheFiveCalls) {
    void* lib = dlopen(KV_RESOURCES_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : {"kvGetResource", "kvFreeResource", "kvGetThemePart", "kvFreeThemePart", "kvGetThemeParts"})
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    EXPECT_EQ(dlsym(lib, "_ZN2kv3res17EmbeddedResourcesEv"), nullptr);
    EXPECT_EQ(dlsym(lib, "_ZN2kv3res16TkvResourceIndex8FindItemESt17basic_string_viewIcSt11char_traitsIcEE"), nullptr);
    dlclose(lib);
}

TEST(ResourcesLibrary, HoldsTheDefaultDataFilesUnderTheirNamesAndFullPaths) {
    struct Case {
        const char* name;
        const char* root;
    } cases[] = {
        {"kvNodes.xml", "nodes"},
        {"kvSettings.xml", "settings"},
        {"kvUsers.xml", "users"},
        {"/srv/kv/Data/kvNodes.xml", "nodes"},
        {"/opt/kvHelp/bin/Data/kvSettings.xml", "settings"},
        {"C:\\Inetpub\\scripts\\Data\\kvUsers.xml", "users"},
    };
    for (const auto& c : cases) {
        bool found = false;
        auto doc = Parse(Item(c.name, &found));
        ASSERT_TRUE(found) << c.name;
        ASSERT_TRUE(doc) << c.name << " is not well-formed";
        EXPECT_EQ(Name(xmlDocGetRootElement(doc.get())), c.root) << c.name;
    }
    // No site is published at first, the main help site and the format links are not
    // set, and no account with a password comes built in.
    EXPECT_TRUE(Elements(xmlDocGetRootElement(Parse(Item("kvNodes.xml")).get())).empty());
    EXPECT_TRUE(Elements(xmlDocGetRootElement(Parse(Item("kvUsers.xml")).get())).empty());
    auto settings = Parse(Item("kvSettings.xml"));
    auto rows = Elements(xmlDocGetRootElement(settings.get()));
    const char* ids[] = {"MainHelpSite", "HelpFormatInfoWinHelp", "HelpFormatInfoHTMLHelp", "HelpFormatInfoHelp2"};
    ASSERT_EQ(rows.size(), std::size(ids));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(Attr(rows[i], "id"), ids[i]);
        EXPECT_EQ(Attr(rows[i], "value"), "");
    }
}

TEST(ResourcesLibrary, HoldsTheTransformationDocumentsOfTheThreeTables) {
    struct Case {
        const char* table;
        const char* root;
        const char* row;
        std::set<std::string> fields;
    } cases[] = {
        {"kvNodes", "nodes", "node", {"id", "name", "locale", "folder", "fileName", "isDefault", "skin", "view", "movedFrom"}},
        {"kvSettings", "settings", "setting", {"id", "value"}},
        {"kvUsers", "users", "user", {"login", "password", "isAdmin", "email", "registered", "modified", "enabled"}},
    };
    for (const auto& c : cases) {
        for (bool toPacket : {true, false}) {
            std::string name = std::string(c.table) + (toPacket ? "2Dp.xtr" : "2Xml.xtr");
            bool found = false;
            auto doc = Parse(Item(name.c_str(), &found));
            ASSERT_TRUE(found) << name;
            ASSERT_TRUE(doc) << name;
            const xmlNode* root = xmlDocGetRootElement(doc.get());
            EXPECT_EQ(Name(root), "XmlTransformation");
            EXPECT_EQ(Attr(root, "Version"), "1.0");
            const xmlNode* transform = nullptr;
            const xmlNode* skeleton = nullptr;
            for (const xmlNode* e : Elements(root)) {
                if (Name(e) == "Transform") transform = e;
                if (Name(e) == "Skeleton") skeleton = e;
            }
            ASSERT_TRUE(transform && skeleton) << name;
            EXPECT_EQ(Attr(transform, "Direction") == "ToCds", toPacket) << name;
            auto each = Elements(transform);
            ASSERT_EQ(each.size(), 1u) << name;
            EXPECT_EQ(Name(each[0]), "SelectEach");
            EXPECT_EQ(Attr(each[0], "from"), toPacket ? std::string("\\") + c.root + "\\" + c.row
                                                      : std::string("\\DATAPACKET\\ROWDATA\\ROW"));
            EXPECT_EQ(Attr(each[0], "dest"), toPacket ? std::string("DATAPACKET\\ROWDATA\\ROW")
                                                      : std::string(c.root) + "\\" + c.row);
            std::set<std::string> selected;
            for (const xmlNode* s : Elements(each[0])) {
                EXPECT_EQ(Name(s), "Select");
                EXPECT_EQ(Attr(s, "from"), Attr(s, "dest"));
                selected.insert(Attr(s, "from").substr(1));
            }
            EXPECT_EQ(selected, c.fields) << name;

            // The skeleton is a document of its own in a CDATA section.
            ASSERT_TRUE(skeleton->children && skeleton->children->type == XML_CDATA_SECTION_NODE) << name;
            auto skel = Parse(reinterpret_cast<const char*>(skeleton->children->content));
            ASSERT_TRUE(skel) << name;
            const xmlNode* top = xmlDocGetRootElement(skel.get());
            EXPECT_EQ(Name(top), toPacket ? "DATAPACKET" : c.root) << name;
            if (toPacket) {
                std::set<std::string> declared;
                auto parts = Elements(top);
                ASSERT_EQ(parts.size(), 2u);
                for (const xmlNode* f : Elements(Elements(parts[0])[0])) declared.insert(Attr(f, "attrname"));
                EXPECT_EQ(declared, c.fields) << name;
            }
        }
    }
}

TEST(ResourcesLibrary, HoldsTheAboutPageTemplateWithItsPlaceholders) {
    bool found = false;
    std::string about = Item("kvAbout_html", &found);
    ASSERT_TRUE(found);
    EXPECT_NE(about.find("<%746A7FEA-912B-45CF-9B2D-13684CFF17E9%>"), std::string::npos);
    EXPECT_NE(about.find("<%7A20364D-A811-4B2D-AAA5-7677563B55A0%>"), std::string::npos);
    EXPECT_NE(about.find("td-linkbox"), std::string::npos);
    // An 8-bit template: every byte is ASCII, so any ANSI code page reads it alike.
    for (unsigned char c : about) EXPECT_LT(c, 0x80);
}

TEST(ResourcesLibrary, MissingNamesAnswerFalse) {
    for (const char* name : {"", "missing", "kvAbout", "kvNodes.xml/", "../kvNodes.xml/x", "0/index.html"}) {
        bool found = true;
        EXPECT_EQ(Item(name, &found), "");
        EXPECT_FALSE(found) << name;
    }
    const void* data = nullptr;
    std::int32_t size = 0;
    EXPECT_FALSE(kvGetResource(nullptr, &data, &size));
    EXPECT_FALSE(kvGetThemePart(nullptr, &data, &size));
    EXPECT_FALSE(kvGetThemePart("2/index.html", &data, &size));
    EXPECT_EQ(kvGetThemeParts("2"), nullptr);
    EXPECT_EQ(kvGetThemeParts(nullptr), nullptr);
    kvFreeResource(nullptr);
    kvFreeThemePart(nullptr);
}

// Relative addresses that a theme file uses for files of its own theme.
std::set<std::string> ThemeReferences(const std::string& text) {
    static const std::regex ref(R"re((?:src|href|data-src)="([^"]*)"|url\(([^)]*)\)|new URL\("([^"]+)")re");
    std::set<std::string> refs;
    for (std::sregex_iterator it(text.begin(), text.end(), ref), end; it != end; ++it) {
        std::string r = (*it)[1].matched ? (*it)[1].str() : (*it)[2].matched ? (*it)[2].str() : (*it)[3].str();
        if (r.empty() || r[0] == '#' || r[0] == '/' || r.rfind("..", 0) == 0 || r.rfind("about:", 0) == 0 ||
            r.rfind("__kv", 0) == 0 || r.find(':') != std::string::npos)
            continue;
        refs.insert(r);
    }
    return refs;
}

TEST(ResourcesLibrary, BuiltInThemesHoldEveryPartTheyReferTo) {
    for (const char* theme : {"0", "1"}) {
        auto names = PartNames(theme);
        ASSERT_FALSE(names.empty()) << theme;
        EXPECT_EQ(names.front(), "index.html") << theme;
        std::set<std::string> parts(names.begin(), names.end());
        EXPECT_EQ(parts.size(), names.size()) << theme << ": a part is listed twice";
        EXPECT_TRUE(parts.count("images/logo.gif")) << theme;
        for (const auto& part : names) {
            bool found = false;
            std::string bytes = Part(std::string(theme) + "/" + part, &found);
            ASSERT_TRUE(found) << theme << "/" << part;
            EXPECT_FALSE(bytes.empty()) << theme << "/" << part;
            if (part.rfind("images/", 0) == 0) {
                EXPECT_EQ(bytes.substr(0, 6), "GIF89a") << part;
                continue;
            }
            for (const auto& ref : ThemeReferences(bytes))
                EXPECT_TRUE(parts.count(ref)) << theme << "/" << part << " refers to " << ref << ", which the theme lacks";
        }
        // The frame page holds the frame that topic links aim at, and the three panes.
        std::string index = Part(std::string(theme) + "/index.html");
        for (const char* needle : {"name=\"help-topic\"", "\"__kvTOC\"", "\"__kvIndex\"", "action=\"__kvSearch\"",
                                   "name=\"keywords\"", "\"__kvTopics/\""})
            EXPECT_NE(index.find(needle), std::string::npos) << theme << " lacks " << needle;
    }
    // The two themes look different.
    EXPECT_NE(Part("0/index.html"), Part("1/index.html"));
}

}  // namespace
