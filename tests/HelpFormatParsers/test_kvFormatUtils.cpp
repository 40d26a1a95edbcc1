// The readers' shared string routines, the stored-file topic and the MIME types (in
// the default single-byte code page, windows-1252).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kvFormatUtils.h"

namespace {

using kv::AnsiString;
using kv::TMimeTypes;
using kv::WideString;

TEST(MimeTypes, LooksUpTheExtensionOfTheLastNameWithoutRegardToCase) {
    struct Case {
        const char16_t* name;
        const char* type;
    } cases[] = {
        {u"index.htm", "text/html"},
        {u"INDEX.HTM", "text/html"},
        {u"logo.GIF", "image/gif"},
        {u"Photo.JpEg", "image/jpeg"},
        {u"style.css", "text/css"},
        {u"a.tar.gz", "application/x-gzip"},          // the last extension only
        {u"html\\sub.dir\\pic.png", "image/png"},
        {u"html/sub.dir/pic.png", "image/png"},
        {u"html/sub.dir/readme", "text/html"},        // "/" does not end the search: "dir/readme"
        {u"html\\sub.dir\\readme", "text/html"},      // "\" does
        {u"C:x.css", "text/css"},
        {u"C:.\\x", "text/html"},
        {u"noextension", "text/html"},
        {u"trailingdot.", "text/html"},
        {u"", "text/html"},
        {u"data.json", "text/html"},                  // not in the table
        {u"font.woff", "text/html"},
        {u"script.pyc", "applicaiton/x-bytecode.python"},
        {u"old.dwf", "drawing/x-dwf (old)"},
        {u"pack.MC$", "application/x-magic-cap-package-1.0"},
        {u"code.c++", "text/plain"},
        {u"thumb.jfif-tbnl", "image/jpeg"},
        {u"plot.HPGL", "application/vnd.hp-HPGL"},
        {u"caf\u00E9.txt", "text/plain"},
        {u"\u4E2D.png", "image/png"},                 // characters outside the code page
    };
    for (const Case& c : cases) EXPECT_EQ(TMimeTypes::GetMimeType(c.name), c.type) << kv::WideToUtf8(c.name);
    AnsiString out = "leftover";
    TMimeTypes::GetMimeType(u"x.unknown", out);
    EXPECT_EQ(out, "text/html");
}

TEST(MimeTypes, HoldsEachOf432ExtensionsOnceInLowerCase) {
    const auto entries = TMimeTypes::Entries();
    EXPECT_EQ(entries.size(), 432u);
    std::set<std::string_view> seen;
    for (const kv::TMimeTypeEntry& e : entries) {
        EXPECT_TRUE(seen.insert(e.Extension).second) << e.Extension;
        EXPECT_EQ(kv::AsciiLowerCase(e.Extension), e.Extension);
        EXPECT_FALSE(e.MimeType.empty());
        // Every entry is found through the look-up, in any case.
        const WideString upper = kv::AnsiToWide("file." + std::string(e.Extension.begin(), e.Extension.end()));
        WideString shouted;
        for (char16_t c : upper) shouted.push_back(c >= u'a' && c <= u'z' ? char16_t(c - 32) : c);
        EXPECT_EQ(TMimeTypes::GetMimeType(shouted), e.MimeType) << e.Extension;
    }
}

TEST(MimeTypes, IsBuiltOnceWhenManyThreadsAskAtOnceAndAgainAfterItIsFreed) {
    TMimeTypes::FreeTable();
    std::vector<std::thread> threads;
    std::vector<std::string> answers(8);
    for (std::size_t t = 0; t < answers.size(); ++t)
        threads.emplace_back([&answers, t] {
            for (int i = 0; i < 2000; ++i) answers[t] = TMimeTypes::GetMimeType(i % 2 ? u"a.GIF" : u"b.mid");
        });
    for (std::thread& t : threads) t.join();
    for (const std::string& a : answers) EXPECT_EQ(a, "image/gif");
    kv::FormatUtilsShutDown();
    EXPECT_EQ(TMimeTypes::GetMimeType(u"tune.mid"), "audio/midi");
}

TEST(CutToken, SplitsAtTheFirstSeparatorOrTakesEverything) {
    struct Case {
        const char* text;
        const char* separator;
        const char* head;
        const char* rest;
    } cases[] = {
        {"a;b;c", ";", "a", "b;c"},
        {";b", ";", "", "b"},
        {"a;", ";", "a", ""},
        {"abc", ";", "abc", ""},
        {"", ";", "", ""},
        {"key==value==x", "==", "key", "value==x"},
        {"abc", "", "abc", ""},
        {"caf\xE9;th\xE9", ";", "caf\xE9", "th\xE9"},
    };
    for (const Case& c : cases) {
        AnsiString s = c.text, head = "old";
        kv::CutToken(s, c.separator, head);
        EXPECT_EQ(head, c.head) << c.text;
        EXPECT_EQ(s, c.rest) << c.text;
    }
    // A separator that views into the text being cut.
    AnsiString s = "x,y";
    AnsiString head;
    kv::CutToken(s, std::string_view(s).substr(1, 1), head);
    EXPECT_EQ(head, "x");
    EXPECT_EQ(s, "y");
}

TEST(CutToken, WideFormSplitsTheSameWay) {
    WideString s = u"\u65E5;\u672C;x", head;
    kv::CutTokenW(s, u";", head);
    EXPECT_EQ(head, u"\u65E5");
    EXPECT_EQ(s, u"\u672C;x");
    s = u"none";
    kv::CutTokenW(s, u";", head);
    EXPECT_EQ(head, u"none");
    EXPECT_TRUE(s.empty());
}

TEST(FileNameParts, SplitAtTheLastBackslashSlashOrColon) {
    struct Case {
        const char* path;
        const char* name;
        const char* folder;
    } cases[] = {
        {"C:\\help\\file.hlp", "file.hlp", "C:\\help\\"},
        {"help/sub/file.chm", "file.chm", "help\\sub\\"},
        {"mixed/sub\\file", "file", "mixed\\sub\\"},
        {"C:file.hlp", "file.hlp", "C:"},
        {"file.hlp", "file.hlp", ""},
        {"folder\\", "", "folder\\"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kv::ExtractFileNameAnySlash(std::string_view(c.path)), c.name) << c.path;
        EXPECT_EQ(kv::ExtractFilePathAnySlash(std::string_view(c.path)), c.folder) << c.path;
        const WideString w = kv::AnsiToWide(c.path);
        EXPECT_EQ(kv::ExtractFileNameAnySlash(std::u16string_view(w)), kv::AnsiToWide(c.name)) << c.path;
        EXPECT_EQ(kv::ExtractFilePathAnySlash(std::u16string_view(w)), kv::AnsiToWide(c.folder)) << c.path;
    }
    EXPECT_EQ(kv::SlashesToBackslashes(std::string_view("a/b\\c/")), "a\\b\\c\\");
    EXPECT_EQ(kv::SlashesToBackslashes(std::u16string_view(u"a/b")), u"a\\b");
}

TEST(SameHelpFileName, ComparesTheNamePartsWithoutRegardToCase) {
    EXPECT_TRUE(kv::SameHelpFileName(std::string_view("C:\\Help\\MAIN.HLP"), std::string_view("other/main.hlp")));
    EXPECT_TRUE(kv::SameHelpFileName(std::string_view("CAF\xC9.chm"), std::string_view("caf\xE9.CHM")));
    EXPECT_FALSE(kv::SameHelpFileName(std::string_view("a\\main.hlp"), std::string_view("main.hl")));
    EXPECT_TRUE(kv::SameHelpFileName(std::u16string_view(u"x/\u00C9T\u00C9.chm"), std::u16string_view(u"\u00E9t\u00E9.chm")));
    EXPECT_FALSE(kv::SameHelpFileName(std::u16string_view(u"a.chm"), std::u16string_view(u"b.chm")));
}

TEST(BlankControlChars, BlanksControlBytesAndTheChosenSetButNeverHighBytes) {
    std::string text = std::string("a\tb\x01\x1F \x7F\x80\xE9\xFF|z") + '\0' + '\n';
    kv::TkvByteSet extra;
    extra.set('|');
    kv::BlankControlChars(text.data(), text.size() - 1, extra);  // the last byte lies beyond Count
    EXPECT_EQ(text, std::string("a b   \x7F\x80\xE9\xFF z \n"));

    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    kv::BlankControlChars(all.data(), all.size(), {});
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(static_cast<unsigned char>(all[static_cast<std::size_t>(b)]), b < 32 ? ' ' : b) << b;
}

TEST(WideStrLen, CountsUpToTheFirstNul) {
    EXPECT_EQ(kv::WideStrLen(std::u16string_view(u"ab\0cd", 5)), 2u);
    EXPECT_EQ(kv::WideStrLen(u"abc"), 3u);
    EXPECT_EQ(kv::WideStrLen(u""), 0u);
}

TEST(ExtractHTMLTitle, TakesTheBytesAfterTheTitleTagUpToTheNextTag) {
    struct Case {
        std::string html;
        std::string title;
    } cases[] = {
        {"<html><head><TITLE>Intro &amp; more</TITLE></head>", "Intro &amp; more"},
        {"<Title>  spaced  </title>", "  spaced  "},
        {"<title></title>", ""},
        {"<title>x<b>y</b></title>", "x"},
        {"<html><body>no title</body></html>", ""},
        {"<title>ends without a tag", ""},          // no "<" after the title
        {"<titl", ""},                              // fewer than seven bytes after "<"
        {"text <title", ""},
        {"<title>", ""},
        {"<title> ><", " >"},
        {std::string("<title>a\0b</title>", 18), std::string("a\0b", 3)},
        {"", ""},
    };
    for (const Case& c : cases) {
        AnsiString title = "old";
        // A copy of exactly the bytes, so that the sanitizer sees any read beyond them.
        std::vector<char> bytes(c.html.begin(), c.html.end());
        kv::ExtractHTMLTitle(bytes.data(), bytes.size(), title);
        EXPECT_EQ(title, c.title) << c.html;
    }
    AnsiString title = "old";
    kv::ExtractHTMLTitle(nullptr, 0, title);
    EXPECT_TRUE(title.empty());
}

TEST(StripHTMLTags, KeepsTheTextOutsideTagsAndDropsEveryAngleBracket) {
    struct Case {
        const char* html;
        const char* text;
    } cases[] = {
        {"<p>Hello <b>world</b></p>", "Hello world"},
        {"a > b", "a  b"},                    // a ">" outside a tag is dropped
        {"x<unterminated tag", "x"},
        {"&lt;kept&gt;\r\nline", "&lt;kept&gt;\r\nline"},
        {"<<a>>b", "b"},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string src = c.html;
        std::string dst(src.size(), '#');
        const std::size_t n = kv::StripHTMLTags(src.data(), dst.data(), src.size());
        EXPECT_EQ(dst.substr(0, n), c.text) << c.html;
        // In place: source and destination are one buffer.
        const std::size_t m = kv::StripHTMLTags(src.data(), src.data(), src.size());
        EXPECT_EQ(src.substr(0, m), c.text) << c.html;
    }
}

TEST(HTMLTopic, ServesItsBytesUnchangedWithTheTypeOfItsName) {
    const std::string bytes("GIF89a\0\x01\0<html>", 16);
    auto topic = kv::MakeCom<kv::TkvHTMLTopic>(bytes.data(), u"/images/Logo.GIF", bytes.size());
    EXPECT_EQ(topic->GetContent(false), bytes);
    EXPECT_EQ(topic->GetContent(true), bytes);
    topic->Reset();
    EXPECT_EQ(topic->GetContent(false), bytes);
    EXPECT_EQ(topic->GetContentType(), "image/gif");
    EXPECT_TRUE(topic->GetTitle().empty());
    EXPECT_TRUE(topic->GetCaption().empty());
    EXPECT_TRUE(topic->GetHeading().empty());
    EXPECT_TRUE(topic->GetFileName().empty());
    EXPECT_TRUE(topic->GetEntryMacros().empty());
    EXPECT_TRUE(topic->GetTopicLink().empty());

    auto page = kv::MakeCom<kv::TkvHTMLTopic>(u"html/intro", AnsiString("<p>x</p>"));
    EXPECT_EQ(page->GetContent(false), "<p>x</p>");
    EXPECT_EQ(page->GetContentType(), "text/html");
    auto empty = kv::MakeCom<kv::TkvHTMLTopic>(nullptr, u"a.css", 0);
    EXPECT_TRUE(empty->GetContent(false).empty());
    EXPECT_EQ(empty->GetContentType(), "text/css");
    EXPECT_TRUE(topic.as<kv::IkvTopic>());
}

}  // namespace
