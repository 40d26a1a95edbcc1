#include <gtest/gtest.h>

#include "kvLinkSyntax.h"

namespace {

using kv::AnsiString;
using kv::TkvLinkKind;
using kv::WideString;

struct Parsed {
    bool ok = false;
    TkvLinkKind kind = TkvLinkKind::lkUnknown;
    WideString key;
    std::int32_t lfn = 0;
    AnsiString window, path;
    bool popup = false;
};

Parsed ParseWith(kv::IkvLinkSyntaxProvider& p, const AnsiString& link) {
    Parsed r;
    r.ok = p.ParseLink(link, r.kind, r.key, r.lfn, r.window, r.path, r.popup);
    return r;
}

class LinkSyntax : public ::testing::Test {
protected:
    kv::ComPtr<kv::IkvLinkSyntaxProvider> p = kv::MakeCom<kv::TkvLinkSyntaxProvider>();
    Parsed Parse(const AnsiString& link) { return ParseWith(*p, link); }
    AnsiString Build(TkvLinkKind kind, const WideString& key, std::int32_t lfn, const AnsiString& window,
                     const AnsiString& path, bool popup) {
        AnsiString link;
        p->BuildLink(kind, key, lfn, window, path, popup, link);
        return link;
    }
};

TEST_F(LinkSyntax, BuildsTheDocumentedForms) {
    AnsiString prefix;
    p->GetPrefix(prefix);
    EXPECT_EQ(prefix, "tavenor:///");
    struct Case {
        TkvLinkKind kind;
        const char16_t* key;
        std::int32_t lfn;
        const char* window;
        const char* path;
        bool popup;
        const char* link;
    } cases[] = {
        {TkvLinkKind::lkTopic, u"help", -1, "", "intro.htm", false, "tavenor:///help/__kvTopics/intro.htm?lfn=-1"},
        {TkvLinkKind::lkTopic, u"help", 2, "main", "a.htm", true,
         "tavenor:///help/__kvTopics/a.htm?window=main&popup=true&lfn=2"},
        {TkvLinkKind::lkMacro, u"k", 0, "", "JumpId(`x')", false, "tavenor:///k/ExeMacro/JumpId(`x')?lfn=0"},
        {TkvLinkKind::lkSearch, u"k", -1, "", "word", false, "tavenor:///k/__kvSearch/word?lfn=-1"},
        {TkvLinkKind::lkTopic, u"k", -1, "", "html\\sub\\b.htm", false, "tavenor:///k/__kvTopics/html/sub/b.htm?lfn=-1"},
        // A kind outside the known ones has no name: two slashes in a row.
        {static_cast<TkvLinkKind>(7), u"k", -1, "", "p", false, "tavenor:///k//p?lfn=-1"},
        // Bytes that the parse or a request would change are escaped.
        {TkvLinkKind::lkTopic, u"k", -1, "", "a b%c+d?e#f.htm", false,
         "tavenor:///k/__kvTopics/a%20b%25c%2Bd%3Fe%23f.htm?lfn=-1"},
        {TkvLinkKind::lkTopic, u"caf\u00E9", -1, "", "x", false, "tavenor:///caf\xE9/__kvTopics/x?lfn=-1"},
    };
    for (const auto& c : cases) EXPECT_EQ(Build(c.kind, c.key, c.lfn, c.window, c.path, c.popup), c.link);
}

TEST_F(LinkSyntax, EveryBuiltLinkParsesBackToWhatItWasBuiltFrom) {
    struct Case {
        TkvLinkKind kind;
        const char16_t* key;
        std::int32_t lfn;
        const char* window;
        const char* path;
        bool popup;
    } cases[] = {
        {TkvLinkKind::lkTopic, u"help", -1, "", "intro.htm", false},
        {TkvLinkKind::lkTopic, u"help", 3, "main", "dir/a.htm#anchor", true},
        {TkvLinkKind::lkMacro, u"help", 0, "w2", "PopupId(`', `ctx')", false},
        {TkvLinkKind::lkSearch, u"site", -1, "", "two words, more", false},
        {TkvLinkKind::lkTopic, u"k", -1, "", "100% sure+more?.htm", false},
        {TkvLinkKind::lkTopic, u"k", 12, "", "ms-its:other.chm::/x.htm", false},
    };
    for (const AnsiString prefix : {"tavenor:///", "/scripts/kvShell.dll/", "http://h/kvShell.dll/"}) {
        p->SetPrefix(prefix);
        for (const auto& c : cases) {
            AnsiString link = Build(c.kind, c.key, c.lfn, c.window, c.path, c.popup);
            ASSERT_EQ(link.rfind(prefix, 0), 0u) << link;
            Parsed r = Parse(link);
            EXPECT_TRUE(r.ok) << link;
            EXPECT_EQ(r.kind, c.kind) << link;
            EXPECT_EQ(r.key, c.key) << link;
            EXPECT_EQ(r.lfn, c.lfn) << link;
            EXPECT_EQ(r.window, c.window) << link;
            EXPECT_EQ(r.path, c.path) << link;
            EXPECT_EQ(r.popup, c.popup) << link;
            EXPECT_EQ(p->GetLinkKind(link), c.kind);
            AnsiString path;
            p->GetLinkPath(link, path);
            EXPECT_EQ(path, c.path);
        }
    }
}

TEST_F(LinkSyntax, ParsesHandWrittenLinks) {
    p->SetPrefix("/s/kvShell.dll/");
    struct Case {
        const char* link;
        bool ok;
        TkvLinkKind kind;
        const char16_t* key;
        std::int32_t lfn;
        const char* window;
        const char* path;
        bool popup;
    } cases[] = {
        {"/s/kvShell.dll/help/__KVTOPICS/a.htm?lfn=1", true, TkvLinkKind::lkTopic, u"help", 1, "", "a.htm", false},
        {"/s/kvShell.dll/help/Other/a.htm", true, TkvLinkKind::lkUnknown, u"help", -1, "", "a.htm", false},
        {"/s/kvShell.dll/help/__kvTopics/a+b%41.htm", true, TkvLinkKind::lkTopic, u"help", -1, "", "a bA.htm", false},
        {"/s/kvShell.dll/help/__kvTopics/a%00tail", true, TkvLinkKind::lkTopic, u"help", -1, "", "a", false},
        {"/s/kvShell.dll/help/__kvTopics/a?LFN=x&Window=w%20x&window=ignored&popup=true", true, TkvLinkKind::lkTopic,
         u"help", -1, "w x", "a", true},
        {"/s/kvShell.dll/help/__kvTopics/a?popup=TRUE&lfn=04", true, TkvLinkKind::lkTopic, u"help", 4, "", "a", false},
        {"/s/kvShell.dll/help/__kvTopics/a?\"window=x&y\"&lfn=2", true, TkvLinkKind::lkTopic, u"help", 2, "x&y", "a",
         false},
        // Fewer parts: the first part is the key, and without a slash key and kind are empty.
        {"/s/kvShell.dll/__kvTopics/a.htm", true, TkvLinkKind::lkUnknown, u"__kvTopics", -1, "", "a.htm", false},
        {"/s/kvShell.dll/a.htm", true, TkvLinkKind::lkUnknown, u"", -1, "", "a.htm", false},
        {"/s/kvShell.dll/help/__kvTopics/?window=w&lfn=5", true, TkvLinkKind::lkTopic, u"help", 5, "w", "", false},
        // Failures: another prefix (case matters), nothing after the prefix, the key or the kind.
        {"/S/kvShell.dll/help/__kvTopics/a.htm", false, TkvLinkKind::lkUnknown, u"", -1, "", "", false},
        {"/s/kvShell.dll/", false, TkvLinkKind::lkUnknown, u"", -1, "", "", false},
        {"/s/kvShell.dll/help/", false, TkvLinkKind::lkUnknown, u"help", -1, "", "", false},
        {"/s/kvShell.dll/help/__kvTopics/", false, TkvLinkKind::lkUnknown, u"help", -1, "", "", false},
        // Malformed escapes make the parse fail instead of raising.
        {"/s/kvShell.dll/help/__kvTopics/a%4", false, TkvLinkKind::lkUnknown, u"help", -1, "", "", false},
        {"/s/kvShell.dll/help/__kvTopics/a%zz.htm", false, TkvLinkKind::lkUnknown, u"help", -1, "", "", false},
        {"/s/kvShell.dll/help/__kvTopics/a.htm?window=%g1", false, TkvLinkKind::lkUnknown, u"", -1, "", "", false},
        {"", false, TkvLinkKind::lkUnknown, u"", -1, "", "", false},
    };
    for (const auto& c : cases) {
        Parsed r = Parse(c.link);
        EXPECT_EQ(r.ok, c.ok) << c.link;
        EXPECT_EQ(r.kind, c.kind) << c.link;
        if (c.ok) {
            EXPECT_EQ(r.key, c.key) << c.link;
        }
        EXPECT_EQ(r.lfn, c.lfn) << c.link;
        EXPECT_EQ(r.window, c.window) << c.link;
        EXPECT_EQ(r.path, c.path) << c.link;
        EXPECT_EQ(r.popup, c.popup) << c.link;
        if (!c.ok) {
            EXPECT_EQ(p->GetLinkKind(c.link), TkvLinkKind::lkUnknown) << c.link;
            AnsiString path = "stale";
            p->GetLinkPath(c.link, path);
            EXPECT_EQ(path, "") << c.link;
        }
    }
}

TEST_F(LinkSyntax, BuildsTheDerivedLinks) {
    AnsiString link;
    p->BuildDefaultTopicLink(u"help", "main", true, link);
    EXPECT_EQ(link, "tavenor:///help/__kvTopics/id-default?window=main&popup=true&lfn=-1");
    p->BuildTopicLink(u"help", 4, "", false, "t.htm", link);
    EXPECT_EQ(link, "tavenor:///help/__kvTopics/t.htm?lfn=4");
    p->BuildMacroLink(u"help", 1, "w", "Exec()", link);
    EXPECT_EQ(link, "tavenor:///help/ExeMacro/Exec()?window=w&lfn=1");
    p->BuildSearchLink("help", "", "alpha beta", link);
    EXPECT_EQ(link, "tavenor:///help/__kvSearch/alpha%20beta?lfn=-1");
}

TEST_F(LinkSyntax, ChangesAndReadsTheWindowOfALink) {
    AnsiString link = Build(TkvLinkKind::lkTopic, u"help", 2, "old", "a b.htm", true);
    EXPECT_TRUE(p->ChangeLinkWindow(link, "new"));
    EXPECT_EQ(link, "tavenor:///help/__kvTopics/a%20b.htm?window=new&popup=true&lfn=2");
    AnsiString window;
    EXPECT_TRUE(p->GetLinkWindow(link, window));
    EXPECT_EQ(window, "new");

    AnsiString broken = "elsewhere/help/__kvTopics/a";
    EXPECT_FALSE(p->ChangeLinkWindow(broken, "new"));
    EXPECT_EQ(broken, "elsewhere/help/__kvTopics/a");
    // The query is read before the path: a broken path still answers the window.
    EXPECT_FALSE(p->GetLinkWindow("tavenor:///help/__kvTopics/a%zz?window=w", window));
    EXPECT_EQ(window, "w");
}

TEST_F(LinkSyntax, AnswersTheFileKeyWithDefaultAsEmpty) {
    struct Case {
        const char* link;
        const char16_t* key;
    } cases[] = {
        {"tavenor:///help/__kvTopics/a", u"help"},
        {"tavenor:///default/__kvTopics/a", u""},
        {"tavenor:///Default/__kvTopics/a", u"Default"},
        {"tavenor:///help/", u"help"},  // parsed far enough for the key
        {"tavenor:///", u""},
        {"other:///help/__kvTopics/a", u""},
    };
    for (const auto& c : cases) {
        WideString key = u"stale";
        p->GetLinkFileKey(c.link, key);
        EXPECT_EQ(key, c.key) << c.link;
    }
}

TEST_F(LinkSyntax, MakesRecognisesAndStripsWindowNames) {
    AnsiString name;
    p->MakeWindowName("main", name);
    EXPECT_EQ(name, "tavenor-main");
    EXPECT_TRUE(p->IsWindowName(name));
    EXPECT_FALSE(p->IsPopupWindowName(name));
    p->MakePopupWindowName("main", name);
    EXPECT_EQ(name, "popup-tavenor-main");
    EXPECT_TRUE(p->IsPopupWindowName(name));
    EXPECT_FALSE(p->IsWindowName("Tavenor-main"));

    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"tavenor-main", "main"}, {"popup-tavenor-x", "x"}, {"plain", "plain"}, {"tavenor-", ""},
                 {"Popup-tavenor-x", "Popup-tavenor-x"}};
    for (const auto& c : cases) {
        p->StripWindowName(c.in, name);
        EXPECT_EQ(name, c.out) << c.in;
    }
}

TEST(LinkSyntaxUnit, TheEngineWideProviderIsTheManagersProvider) {
    ASSERT_NE(kv::LinkSyntax(), nullptr);
    kv::ComPtr<kv::IkvLinkSyntaxProvider> fromManager;
    kv::HelpFormatManager()->GetLinkSyntaxProvider(fromManager);
    EXPECT_EQ(fromManager.get(), kv::LinkSyntax());
}

}  // namespace
