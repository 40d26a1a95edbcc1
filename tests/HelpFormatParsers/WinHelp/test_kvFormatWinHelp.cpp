// The WinHelp reader through the format manager: help files written in every block
// geometry open first in the chain and answer their title, windows, keywords and
// topics by every form of topic path; linked files, objects kept after the cache is
// cleared, and threads reading one cached file at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "fixtures/kvHlpPictureWriter.h"
#include "kvFormatManager.h"
#include "WinHelp/kvWinHelpPictures.h"
#include "kvWinHelpSamples.h"
#include "WinHelp/kvWinHelpSystem.h"

namespace {

using kv::AnsiString;
using kv::ComPtr;
using kv::WideString;
using kvtest::OpenedHelp;
namespace hlp = kvtest::hlp;

// The cases write a help set into a temporary folder, open it with TkvWinHelpParser itself or
// through the format manager, and compare the answers with the definition that was written.
// Expected offsets and positions come from the places the writer recorded, so they hold for every
// block geometry. Most lookups run from a topic path through a link built by LinkSyntax to
// GetTopic, and the title of the topic found shows whether the right one was reached. The later
// cases drop the owner of an object before using it, or read one parser from several threads.
std::string Narrow(const WideString& s) { return kv::WideToAnsi(s); }

// The number is 64 bits wide so that an unsigned hash and a negative value both print as they are:
// 4294967295 and -1 stay two different paths.
std::string Path(const char* Prefix, std::int64_t Number) { return Prefix + std::to_string(Number); }

class WinHelpReader : public testing::TestWithParam<kvtest::SampleGeometry> {
protected:
    WinHelpReader() : def(kvtest::SampleHelp(GetParam().Minor, GetParam().Flags)), help(def) {}
    // A fatal failure here keeps the test body from running on a file that did not open.
    void SetUp() override { ASSERT_TRUE(help.opened); }
    const hlp::BuiltHelpFile& Built() const { return help.set.Built; }
    // Gives the offsets and positions the writer recorded for topic t; at() throws for a topic
    // that does not exist.
    const hlp::TopicPlace& Place(int t) const { return Built().Topics.Topics.at(static_cast<std::size_t>(t)); }

    // Must stay before help: members are initialised in the order of declaration, and help is
    // built from def.
    hlp::HelpFileDef def;
    OpenedHelp help;
};

INSTANTIATE_TEST_SUITE_P(Geometries, WinHelpReader, testing::ValuesIn(kvtest::kSampleGeometries),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_P(WinHelpReader, EveryFormOfTopicPathFindsItsTopic) {
    struct Case {
        std::string Path;
        std::string Title;
    };
    // Context names match in any case and with or without their spaces, while id-default must
    // match exactly. It leads to topic 1 because the sample names that as its contents topic. A
    // bare TPOS_ gives the first topic, but a bare OFFSET_ gives none.
    std::vector<Case> cases{
        {"id-default", "Contents"},
        {"TPOS_", "Introduction"},
        {"intro", "Introduction"},
        {"INTRO", "Introduction"},
        {"Second Name", "Reference"},
        {"SecondName", "Reference"},
        {"last_id", "Last Topic"},
        {"id-Default", "(none)"},
        {"nosuch", "(none)"},
        {"OFFSET_x", "(none)"},
        {"OFFSET_", "(none)"},
        {"HASH_123", "(none)"},
        {"TPOS_5", "(none)"},
        {"BITMAP_3", "(none)"},
    };
    for (std::size_t t = 0; t < def.Topics.size(); ++t) {
        const hlp::TopicPlace& place = Place(static_cast<int>(t));
        const std::string& title = def.Topics[t].Title;
        cases.push_back({Path("OFFSET_", place.Offset), title});
        cases.push_back({Path("TPOS_", place.Position), title});
        // A hash may be written unsigned or signed: the same 32 bits can read 4294967295 or -1,
        // and both must find the topic.
        cases.push_back({Path("HASH_", kv::ContextHash(def.Topics[t].Contexts[0])), title});
        cases.push_back({Path("HASH_", static_cast<std::int32_t>(kv::ContextHash(def.Topics[t].Contexts[0]))), title});
        // A position or offset of a paragraph inside a topic leads to the topic that holds it,
        // also where the paragraph lies in a later block than the header.
        for (std::size_t p = 0; p < place.Scrolling.size(); ++p) {
            cases.push_back({Path("TPOS_", place.Scrolling[p]), title});
            cases.push_back({Path("OFFSET_", place.ScrollingOffsets[p]), title});
        }
        for (std::int32_t p : place.NonScrolling) cases.push_back({Path("TPOS_", p), title});
    }
    for (const Case& c : cases) EXPECT_EQ(help.TitleOf(c.Path), c.Title) << c.Path;
}

TEST_P(WinHelpReader, TopicsAnswerTheirFileMacrosAndLinks) {
    ComPtr<kv::IkvTopic> intro = help.Topic("intro");
    ASSERT_TRUE(intro);
    EXPECT_EQ(intro->GetCaption(), u"Introduction");
    EXPECT_EQ(intro->GetHeading(), u"Introduction");
    // The sample gives this topic two macros, and only the first is returned.
    EXPECT_EQ(intro->GetEntryMacros(), "BrowseButtons()");
    EXPECT_EQ(intro->GetContentType(), "text/html");
    EXPECT_EQ(intro->GetFileName(), kv::Utf8ToWide(help.set.Help.string()));
    EXPECT_EQ(help.Topic("contents_id")->GetEntryMacros(), "");

    // A topic's own link names the position it was asked for, and leads back to it.
    const std::int32_t inside = Place(3).Scrolling[1];
    // Asks for the second scrolling paragraph of topic 3, so a link that fell back to the topic's
    // header would show a different number.
    const AnsiString link = help.Topic(Path("TPOS_", inside))->GetTopicLink();
    // The link carries the key the file was opened with and lfn=-1, the number of the help file
    // itself as opposed to a linked one.
    EXPECT_EQ(link, "tavenor:///sample/__kvTopics/TPOS_" + std::to_string(inside) + "?window=main&lfn=-1");
    EXPECT_EQ(Narrow(help.reader->GetTopic(link)->GetTitle()), "Reference");

    // Links of other kinds, and text that is no link, name no topic.
    AnsiString macro, search;
    // Both links carry the text intro, which is a valid context, so it is the kind of link that
    // makes the lookup give no topic.
    kv::LinkSyntax()->BuildMacroLink(u"sample", -1, "main", "intro", macro);
    kv::LinkSyntax()->BuildSearchLink("sample", "main", "intro", search);
    EXPECT_FALSE(help.reader->GetTopic(macro));
    EXPECT_FALSE(help.reader->GetTopic(search));
    EXPECT_FALSE(help.reader->GetTopic("intro"));
    // A link-file number beyond the linked files works on the help file itself.
    EXPECT_EQ(help.TitleOf("intro", 5), "Introduction");
}

TEST_P(WinHelpReader, TopicPathsOfTopicNumbersRoundTrip) {
    for (std::size_t t = 0; t < def.Topics.size(); ++t) {
        WideString path;
        // The path built for an offset is fed back through TitleOf, so the two directions are
        // checked against each other.
        help.reader->GetTopicURL(u"", Place(static_cast<int>(t)).Offset, path);
        EXPECT_EQ(help.TitleOf(Narrow(path)), def.Topics[t].Title);
    }
    WideString path;
    help.reader->GetTopicURL(u"ignored", static_cast<std::int32_t>(0x80000000u), path);
    // The offset is negative as a signed number but is written unsigned: the bits 0x80000000 print
    // as 2147483648. The file name passed along does not change the path.
    EXPECT_EQ(path, u"OFFSET_2147483648");
    // Both spellings are the same 32 bits, so they must give the same answer, whatever that answer
    // is.
    EXPECT_EQ(help.TitleOf("OFFSET_2147483648"), help.TitleOf("OFFSET_-2147483648"));

    // Context numbers of |CTXOMAP: 100 is topic 1, 200 topic 2, others -1.
    help.reader->GetContextTopic(u"", 200, path);
    EXPECT_EQ(help.TitleOf(Narrow(path)), "Setup");
    help.reader->GetContextTopic(u"", 7, path);
    // An unknown number gives -1, which prints unsigned as 4294967295.
    EXPECT_EQ(path, u"OFFSET_4294967295");
    // A file that is not of the set maps every number to offset 0.
    help.reader->GetContextTopic(u"other.hlp", 100, path);
    EXPECT_EQ(path, u"OFFSET_0");

    WideString title;
    // The file may be named by its full path or by its bare name. The flag adds the title of the
    // help file in brackets, and a file outside the set leaves the title empty.
    help.reader->GetTopicTitle(kv::WideToAnsi(help.reader->GetFileName()), Place(2).Offset, false, title);
    EXPECT_EQ(title, u"Setup");
    help.reader->GetTopicTitle("help.hlp", Place(2).Offset, true, title);
    EXPECT_EQ(title, u"Setup (Sample Help)");
    help.reader->GetTopicTitle("unknown.hlp", Place(2).Offset, false, title);
    EXPECT_EQ(title, u"");
}

TEST_P(WinHelpReader, TheSearchWalkVisitsEveryTopicOnce) {
    AnsiString text, link;
    WideString title;
    // The walk has no start until Reset is called.
    EXPECT_FALSE(help.reader->Next(text, title, link));  // before Reset
    help.reader->Reset();
    std::vector<std::string> titles, links;
    // The limit of 20 ends a walk that would not stop by itself; the sample has five topics.
    while (help.reader->Next(text, title, link) && titles.size() < 20) {
        titles.push_back(Narrow(title));
        links.push_back(link);
    }
    std::vector<std::string> expected;
    // The walk must give the topics in the order they were written, which differs from their
    // browse order of 0, 2, 3.
    for (const hlp::TopicDef& t : def.Topics) expected.push_back(t.Title);
    EXPECT_EQ(titles, expected);
    EXPECT_EQ(links.at(2), "tavenor:///sample/__kvTopics/TPOS_" + std::to_string(Place(2).Position) +
                               "?window=main&lfn=-1");
    // A finished walk stays finished and does not start over by itself.
    EXPECT_FALSE(help.reader->Next(text, title, link));
}

TEST(WinHelpReaderFile, OpensFirstInTheChainAndAnswersItsParts) {
    hlp::HelpFileDef def = kvtest::SampleHelp(33, 4);
    kvtest::TempDir dir;
    const hlp::WrittenHelpSet set = hlp::WriteHelpSet(dir.path(), {"Guide.old.hlp", def, {}, {}});
    kv::TkvHelpFormatManager manager;
    ComPtr<kv::IkvFormatParser> parser;
    manager.OpenHelpFile(u"guide", kv::Utf8ToWide(set.Help.string()), parser);
    ASSERT_TRUE(parser);
    // The search code reaches Reset and Next through this interface, so the parser has to offer
    // it.
    EXPECT_TRUE(parser.as<kv::IkvSearchSource>());
    EXPECT_EQ(parser->GetKey(), u"guide");
    EXPECT_EQ(parser->GetTitle(), u"Sample Help");
    EXPECT_EQ(parser->GetCopyright(), u"Copyright Sample Makers");
    EXPECT_EQ(parser->GetDefaultTopicPath(), "id-default");
    // The help file is not one of its own linked files, hence -1.
    EXPECT_EQ(parser->GetLinkedFileIndex(parser->GetFileName()), -1);

    ASSERT_EQ(parser->GetWindowCount(), 2);
    EXPECT_EQ(parser->GetWindow(1)->GetName(), "proc");
    EXPECT_EQ(parser->GetWindowByName("MAIN")->GetCaption(), u"Sample Caption");
    EXPECT_EQ(parser->GetWindowByName("Proc")->GetName(), "proc");
    // An unknown name falls back to the window main, and case does not matter in the lookups
    // above. An index out of range throws, as the next check shows.
    EXPECT_EQ(parser->GetWindowByName("nosuch")->GetName(), "main");
    EXPECT_THROW(parser->GetWindow(2), kv::EListError);

    // Keywords lead to their topics by their topic links.
    ComPtr<kv::IkvKeywords> keywords = parser->GetKeywords();
    // The topics carry four keyword entries, but basics stands in two of them and counts once.
    ASSERT_EQ(keywords->GetCount(), 3);
    std::map<std::string, std::vector<std::string>> found;
    for (std::int32_t i = 0; i < keywords->GetCount(); ++i) {
        ComPtr<kv::IkvKeywordEntry> entry = keywords->GetEntry(i);
        AnsiString keyword;
        std::int32_t count = 0;
        entry->GetKeyword(keyword);
        entry->GetTopicCount(count);
        for (std::int32_t t = 0; t < count; ++t) {
            AnsiString link, title;
            entry->GetTopicURL(t, link);
            entry->GetTopicTitle(t, false, title);
            // The title an entry gives for a topic must equal the title of the topic its link
            // opens, so both are read and compared.
            EXPECT_EQ(Narrow(parser->GetTopic(link)->GetTitle()), title);
            found[keyword].push_back(title);
        }
    }
    // A keyword with several topics lists them in the order of the file.
    EXPECT_EQ(found["basics"], (std::vector<std::string>{"Introduction", "Setup"}));
    EXPECT_EQ(found["install"], std::vector<std::string>{"Setup"});
    EXPECT_EQ(found["start"], std::vector<std::string>{"Introduction"});
    ComPtr<kv::IkvKeywords> associative = parser->GetAssociativeKeywords();
    // Associative keywords form an index of their own, so setup_a is not among the three above.
    ASSERT_EQ(associative->GetCount(), 1);
    AnsiString keyword;
    associative->GetEntry(0)->GetKeyword(keyword);
    EXPECT_EQ(keyword, "setup_a");

    // No contents file: no tree, asked again at every call.
    ComPtr<kv::IHelpTopicTree> tree;
    EXPECT_FALSE(parser->GetContents(tree));
    EXPECT_FALSE(parser->GetContents(tree));
}

TEST(WinHelpReaderFile, TheContentsFileLiesBesideTheHelpFile) {
    kvtest::TempDir dir;
    hlp::HelpSetDef def{"Guide.old.hlp", kvtest::SampleHelp(33, 0), hlp::ContentsFile().Title("Guide"), {}};
    const hlp::WrittenHelpSet set = hlp::WriteHelpSet(dir.path(), def);
    // Only the last extension is replaced, so the inner dot of the name stays.
    EXPECT_EQ(set.Contents.filename(), "Guide.old.cnt");
    ComPtr<kv::TkvWinHelpParser> reader = kv::MakeCom<kv::TkvWinHelpParser>();
    ASSERT_TRUE(reader->Open(kv::Utf8ToWide(set.Help.string()), u"g"));
    EXPECT_EQ(reader->ContentsFilePath(), set.Contents);
    // Found whatever the case of its name.
    std::filesystem::rename(set.Contents, dir.path() / "GUIDE.OLD.CNT");
    EXPECT_EQ(reader->ContentsFilePath(), dir.path() / "GUIDE.OLD.CNT");
    std::filesystem::remove(dir.path() / "GUIDE.OLD.CNT");
    // With no file there, the path the contents file would have is still returned, so a result
    // does not prove that the file exists.
    EXPECT_EQ(reader->ContentsFilePath(), set.Contents);
    // The cache name is cut at the first dot, unlike the contents name: Guide.old.hlp gives
    // Guide.IDS beside Guide.old.cnt.
    EXPECT_EQ(reader->KeywordCachePath(), dir.path() / "Guide.IDS");
}

TEST(WinHelpReaderFile, FilesThatAreNotWinHelpFilesDoNotOpen) {
    kvtest::TempDir dir;
    hlp::HelpFileDef wrongMagic = kvtest::SampleHelp(33, 0);
    // Changes nothing but the magic number, so this file is refused for that alone and not for a
    // broken structure.
    wrongMagic.Container.Magic = 0x00035F3E;
    struct Case {
        const char* Name;
        std::string Bytes;
    } cases[] = {
        {"empty.hlp", ""},
        {"short.hlp", "?_\x03"},
        {"text.hlp", "This is not a help file at all, just some text."},
        {"magic.hlp", hlp::BuildHelpFile(wrongMagic).Bytes},
    };
    kv::TkvHelpFormatManager manager;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::filesystem::path file = dir.Write(c.Name, c.Bytes);
        ComPtr<kv::TkvWinHelpParser> reader = kv::MakeCom<kv::TkvWinHelpParser>();
        EXPECT_FALSE(reader->Open(kv::Utf8ToWide(file.string()), u"k"));
        // A failed Open must leave no file name and no key behind.
        EXPECT_EQ(reader->GetFileName(), u"");
        EXPECT_EQ(reader->GetKey(), u"");
        ComPtr<kv::IkvFormatParser> parser;
        // When no reader accepts the file, the manager leaves the parser null and does not throw.
        manager.OpenHelpFile(u"k", kv::Utf8ToWide(file.string()), parser);
        EXPECT_FALSE(parser);
    }
    ComPtr<kv::TkvWinHelpParser> reader = kv::MakeCom<kv::TkvWinHelpParser>();
    // A path that does not exist is answered with false as well, not with an exception.
    EXPECT_FALSE(reader->Open(kv::Utf8ToWide((dir.path() / "missing.hlp").string()), u"k"));
}

TEST(WinHelpReaderFile, AHelpFileWithoutSystemFailsWhereItsDataIsNeeded) {
    hlp::HelpFileDef def = kvtest::SampleHelp(33, 0);
    def.Omit = {"|SYSTEM"};
    OpenedHelp help(def);
    // Opening succeeds without |SYSTEM, because the object is only read when an answer needs it.
    ASSERT_TRUE(help.opened);
    const std::string message = "The " + help.set.Help.string() + " file is not a Windows Help file, or the file is corrupted.";
    // Each step is a separate request, so the error must come again at every call and not only at
    // the first.
    for (auto step : std::vector<std::function<void()>>{[&] { help.reader->GetTitle(); },
                                                        [&] { help.reader->GetWindowCount(); },
                                                        [&] { help.reader->GetCopyright(); },
                                                        [&] { help.Topic("intro"); }}) {
        try {
            step();
            // Reached only when the step did not throw. ADD_FAILURE records that and lets the
            // remaining steps run.
            ADD_FAILURE() << "no error";
        } catch (const kv::Exception& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

TEST(WinHelpReaderFile, TheCopyrightIsTheTitleWithoutACopyrightRecord) {
    hlp::HelpFileDef def = kvtest::SampleHelp(33, 0);
    def.Copyright.reset();
    def.ContentsTopic.reset();
    // Together with the two resets above, this takes away the three optional parts whose
    // replacements are checked below.
    def.Windows.clear();
    OpenedHelp help(def);
    EXPECT_EQ(help.reader->GetCopyright(), u"Sample Help");
    // Without a contents topic the default topic is the first; without windows there
    // is the default window.
    EXPECT_EQ(help.TitleOf("id-default"), "Introduction");
    EXPECT_EQ(help.reader->GetWindowCount(), 1);
    EXPECT_EQ(help.reader->GetWindowByName("")->GetName(), "main");
}

TEST(WinHelpReaderFile, APictureRegisteredByItsPathIsServedAsATopic) {
    hlp::PictureDef dib;
    dib.Type = 6;
    dib.BitCount = 1;
    dib.Width = 8;
    dib.Height = 1;
    dib.Palette = hlp::GreyPalette(2);
    // Eight pixels of one bit fill a single byte, and the row is padded to four. The explicit
    // length keeps the zero bytes.
    dib.Pixels = std::string("\xA5\0\0\0", 4);
    hlp::HelpFileDef def = kvtest::SampleHelp(33, 0);
    def.Pictures = {{3, hlp::WritePictureFile({dib})}};
    OpenedHelp help(def);
    // A picture in the file is not a topic until it has been added to the bitmap list under its
    // path.
    EXPECT_FALSE(help.Topic("BITMAP_3"));
    std::string data;
    ASSERT_TRUE(help.reader->ReadHelpInternalFile("|bm3", data));
    // The list is searched by this name, so it must be the very path that a link carries:
    // BITMAP_3.
    const kv::AnsiString name = kv::WideToAnsi(kv::TkvWinHelpParser::MakeBitmapPath(3));
    help.reader->GetBitmapListObject()->AddBitmap(*help.reader, name, data);
    ComPtr<kv::IkvTopic> picture = help.Topic("BITMAP_3");
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->GetContentType(), "image/bmp");
    // Bitmap files begin with these two letters, so the stored picture has been turned into a
    // complete image file.
    EXPECT_EQ(picture->GetContent(false).substr(0, 2), "BM");
    // Picture numbers keep their sign, whereas hashes are written unsigned.
    EXPECT_EQ(kv::TkvWinHelpParser::MakeBitmapPath(-2), u"BITMAP_-2");
    EXPECT_EQ(kv::TkvWinHelpParser::MakeHashPath(0xFFFFFFFFu), u"HASH_4294967295");
    EXPECT_EQ(kv::TkvWinHelpParser::MakeTopicPosPath(100), u"TPOS_100");
}

// --- linked files ---------------------------------------------------------------------------

hlp::HelpFileDef OtherHelp() {
    hlp::HelpFileDef def;
    def.System.Flags = 4;
    def.Title = "Other Help";
    def.Topics = {hlp::SimpleTopic("Other One", "other_one", {"first"}),
                  hlp::SimpleTopic("Other Two", "other_two", {"second"})};
    // The sample file has neither the number 7 nor the keyword elsewhere, so an answer to either
    // can only come from this file.
    def.Topics[1].MapNumbers = {7};
    def.Topics[1].Keywords = {"elsewhere"};
    return def;
}

TEST(WinHelpLinkedFiles, LinkedFilesAnswerTheirOwnTopicsByTheirNumber) {
    hlp::HelpSetDef def{"main.hlp", kvtest::SampleHelp(33, 0), {}, {{"other.hlp", OtherHelp()}}};
    OpenedHelp help(def);
    ASSERT_TRUE(help.opened);
    kvtest::TempDir& dir = help.dir;
    dir.Write("notwinhelp.hlp", "not a help file");

    // The folder in the name is dropped and its case is ignored: sub\OTHER.HLP finds other.hlp
    // beside the help file.
    ComPtr<kv::TLinkedFile> other = help.reader->LinkHelpFile(u"sub\\OTHER.HLP");
    ASSERT_TRUE(other);
    // Linking the same file again returns the object already made, so its number does not change.
    EXPECT_EQ(help.reader->LinkHelpFile(u"other.hlp"), other);
    EXPECT_FALSE(help.reader->LinkHelpFile(u"notwinhelp.hlp"));
    EXPECT_FALSE(help.reader->LinkHelpFile(u"missing.hlp"));
    EXPECT_FALSE(help.reader->LinkHelpFile(u".."));
    // The three failed links above must not take a number, or later link-file numbers would shift.
    EXPECT_EQ(help.reader->LinkedFileCount(), 1);

    const WideString otherName = other->GetFileName();
    EXPECT_EQ(otherName, kv::Utf8ToWide((dir.path() / "other.hlp").string()));
    // A linked file answers with its owner's key, since links to its topics are resolved by the
    // owner.
    EXPECT_EQ(other->GetKey(), u"sample");
    // The lookup compares the file name alone, so a path from another folder still matches.
    EXPECT_EQ(help.reader->GetLinkedFileIndex(u"C:\\elsewhere\\Other.hlp"), 0);
    EXPECT_EQ(other->GetLinkedFileIndex(otherName), 0);
    EXPECT_EQ(help.reader->FindLinkedFile(u"OTHER.hlp"), other);
    // Owner and linked file share one bitmap list, so a picture added through either is found by
    // both.
    EXPECT_EQ(other->GetBitmapList(), help.reader->GetBitmapList());

    ComPtr<kv::IkvTopic> topic = help.Topic("other_two", 0);
    ASSERT_TRUE(topic);
    EXPECT_EQ(topic->GetTitle(), u"Other Two");
    EXPECT_EQ(topic->GetFileName(), otherName);
    const AnsiString link = topic->GetTopicLink();
    EXPECT_NE(link.find("lfn=0"), std::string::npos);
    EXPECT_EQ(help.reader->GetTopic(link)->GetTitle(), u"Other Two");
    EXPECT_EQ(help.TitleOf("id-default", 0), "Contents");  // the default topic is the help file's own
    // Apart from the default topic, a lookup in the linked file does not fall back to the help
    // file, which does have intro.
    EXPECT_EQ(help.TitleOf("intro", 0), "(none)");

    // The topic lookups and title lookups by file name reach the linked file.
    ComPtr<kv::IHlpTopicLookup> lookup = help.reader->GetTopicSet();
    EXPECT_EQ(lookup->GetTopicByContext(u"other_one", "OTHER.HLP")->GetTitle(), u"Other One");
    EXPECT_FALSE(lookup->GetTopicByContext(u"other_one", "third.hlp"));
    // The owner passes the request on by file name, and the linked file gives the same offset when
    // asked directly with an empty name.
    EXPECT_EQ(lookup->GetContextOffset(7, "other.hlp"), other->GetTopicSetObject()->GetContextOffset(7, ""));
    // A file that is not linked maps to offset 0, the same answer GetContextTopic gives in its
    // path.
    EXPECT_EQ(lookup->GetContextOffset(7, "third.hlp"), 0);
    WideString title;
    const std::int32_t offset = lookup->GetContextOffset(7, "other.hlp");
    help.reader->GetTopicTitle(kv::WideToAnsi(otherName), offset, true, title);
    // The title in brackets is that of the linked file, not of its owner.
    EXPECT_EQ(title, u"Other Two (Other Help)");

    // The linked file's keywords join the index under its own file name.
    ComPtr<kv::IkvKeywords> keywords = help.reader->GetKeywords();
    std::int32_t index = -1;
    // Gives the index of the nearest entry, which need not be an exact match, so the keyword
    // itself is compared below.
    keywords->FindNearest("elsewhere", index);
    ComPtr<kv::IkvKeywordEntry> entry = keywords->GetEntry(index);
    AnsiString keyword, file, url;
    entry->GetKeyword(keyword);
    entry->GetFileName(file);
    EXPECT_EQ(keyword, "elsewhere");
    EXPECT_EQ(file, kv::WideToAnsi(otherName));
}

TEST(WinHelpLinkedFiles, ALinkedFileOutlivesItsOwner) {
    hlp::HelpSetDef def{"main.hlp", kvtest::SampleHelp(33, 0), {}, {{"other.hlp", OtherHelp()}}};
    ComPtr<kv::IkvTopic> topic;
    ComPtr<kv::TLinkedFile> other;
    // Declared outside the block so that the files on disk remain when the owner is gone.
    kvtest::TempDir dir;
    {
        const hlp::WrittenHelpSet set = hlp::WriteHelpSet(dir.path(), def);
        ComPtr<kv::TkvWinHelpParser> owner = kv::MakeCom<kv::TkvWinHelpParser>();
        ASSERT_TRUE(owner->Open(kv::Utf8ToWide(set.Help.string()), u"main"));
        other = owner->LinkHelpFile(u"other.hlp");
        ASSERT_TRUE(other);
        kv::AnsiString link;
        kv::LinkSyntax()->BuildTopicLink(u"main", 0, "main", false, "other_one", link);
        topic = owner->GetTopic(link);
        ASSERT_TRUE(topic);
    }
    // With the owner gone there is no list to have a number in, so the index changes from 0 to -1.
    // The topic's link below changes in the same way.
    EXPECT_EQ(other->GetLinkedFileIndex(other->GetFileName()), -1);
    EXPECT_EQ(topic->GetTitle(), u"Other One");
    EXPECT_NE(topic->GetTopicLink().find("lfn=-1"), std::string::npos);
}

// --- objects kept after the cache, and threads -------------------------------------------

TEST(WinHelpReaderFile, ObjectsHandedOutStayValidAfterClearCache) {
    kvtest::TempDir dir;
    const hlp::WrittenHelpSet set = hlp::WriteHelpSet(dir.path(), {"kept.hlp", kvtest::SampleHelp(33, 4), {}, {}});
    ComPtr<kv::IkvTopic> topic;
    ComPtr<kv::IkvHelpWindow> window;
    ComPtr<kv::IkvKeywords> keywords;
    ComPtr<kv::IkvBitmapList> pictures;
    {
        kv::TkvHelpFormatManager manager;
        ComPtr<kv::IkvFormatParser> parser;
        manager.OpenHelpFile(u"kept", kv::Utf8ToWide(set.Help.string()), parser);
        ASSERT_TRUE(parser);
        AnsiString link;
        kv::LinkSyntax()->BuildTopicLink(u"kept", -1, "main", false, "ref_id", link);
        topic = parser->GetTopic(link);
        window = parser->GetWindowByName("main");
        keywords = parser->GetKeywords();
        pictures = parser->GetBitmapList();
        // Lets go of the parser before the cache is cleared, so that only the four objects taken
        // above can still need it.
        parser.reset();
        manager.ClearCache();
    }
    ASSERT_TRUE(topic);
    EXPECT_EQ(topic->GetTitle(), u"Reference");
    EXPECT_EQ(topic->GetFileName(), kv::Utf8ToWide(set.Help.string()));
    EXPECT_NE(topic->GetTopicLink().find("TPOS_"), std::string::npos);
    ComPtr<kv::IHlpBrowseSequence> browse = topic.as<kv::IHlpBrowseSequence>();
    // Reference is the last of the browse sequence 0, 2, 3, so finding topic 0 means following the
    // chain back through the file after the cache has been cleared.
    EXPECT_EQ(browse->GetFirstBrowseTopic(), set.Built.Offset(0));
    auto* header = dynamic_cast<kv::TL_TOPICHDRClass*>(topic.get());
    ASSERT_TRUE(header);
    // The paragraph lists are filled by this call, so it has to come before they are read.
    header->CollectParagraphs();
    EXPECT_EQ(header->ScrollingParagraphs().size(), 3u);
    EXPECT_EQ(window->GetCaption(), u"Sample Caption");
    ASSERT_EQ(keywords->GetCount(), 3);
    AnsiString title;
    keywords->GetEntry(0)->GetTopicTitle(0, false, title);
    EXPECT_EQ(title, "Introduction");
    const std::uint8_t* data = nullptr;
    std::int32_t size = 0;
    // The sample has no pictures; what matters is that the list still answers after its parser was
    // released.
    EXPECT_FALSE(pictures->FindBitmap("BITMAP_1", data, size));
}

// What a reader answers for each topic: its title, its macros and the text of its
// records.
std::vector<std::string> ReadAll(kv::TkvWinHelpParser& reader, const std::vector<std::string>& contexts) {
    // Gives one string for each context, in the order passed in. Every context must name an
    // existing topic, since the result of GetTopic is used without a check.
    std::vector<std::string> out;
    for (const std::string& context : contexts) {
        AnsiString link;
        kv::LinkSyntax()->BuildTopicLink(reader.GetKey(), -1, "main", false, context, link);
        ComPtr<kv::IkvTopic> topic = reader.GetTopic(link);
        auto* header = dynamic_cast<kv::TL_TOPICHDRClass*>(topic.get());
        std::string text = Narrow(topic->GetTitle()) + "|" + topic->GetEntryMacros() + "|";
        header->CollectParagraphs();
        for (const auto* region : {&header->NonScrollingParagraphs(), &header->ScrollingParagraphs()})
            for (const auto& p : *region) text += std::string(p->GetLinkData2()) + "|";
        out.push_back(text);
    }
    return out;
}

TEST(WinHelpReaderFile, ThreadsReadingOneCachedFileGetWhatOneThreadGets) {
    for (const kvtest::SampleGeometry& g : kvtest::kSampleGeometries) {
        SCOPED_TRACE(g.Name);
        hlp::HelpFileDef def = kvtest::SampleHelp(g.Minor, g.Flags);
        for (int i = 0; i < 20; ++i)
            def.Topics.push_back(hlp::SimpleTopic("Extra " + std::to_string(i), "extra" + std::to_string(i),
                                                  {kvtest::Prose(100 + i, 900), kvtest::Prose(200 + i, 700)}));
        std::vector<std::string> contexts;
        // The first context of each of the 25 topics serves as its key; they are all different, as
        // the map below requires.
        for (const hlp::TopicDef& t : def.Topics) contexts.push_back(t.Contexts[0]);
        kvtest::TempDir dir;
        const hlp::WrittenHelpSet set = hlp::WriteHelpSet(dir.path(), {"threads.hlp", def, {}, {}});

        ComPtr<kv::TkvWinHelpParser> single = kv::MakeCom<kv::TkvWinHelpParser>();
        ASSERT_TRUE(single->Open(kv::Utf8ToWide(set.Help.string()), u"t"));
        // The expected answers come from a reader of its own on one thread, so nothing it has
        // loaded is shared with the threads.
        const std::vector<std::string> expected = ReadAll(*single, contexts);

        kv::TkvHelpFormatManager manager;
        ComPtr<kv::IkvFormatParser> parser;
        manager.OpenHelpFile(u"t", kv::Utf8ToWide(set.Help.string()), parser);
        auto* shared = dynamic_cast<kv::TkvWinHelpParser*>(parser.get());
        ASSERT_TRUE(shared);
        // Each thread writes only to its own slot, and the outer vector does not change size while
        // they run, so no lock is needed.
        std::vector<std::vector<std::string>> results(6);
        std::vector<std::thread> threads;
        for (std::size_t n = 0; n < results.size(); ++n) {
            threads.emplace_back([&, n] {
                // Each thread reads the topics in an order of its own.
                std::vector<std::string> order = contexts;
                // Thread n starts 4 * n topics further on: with 25 topics, thread 5 begins at
                // topic 20. Odd threads then go backwards, so the threads ask for different blocks
                // at the same moment.
                std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n * 4 % order.size()),
                            order.end());
                if (n % 2) std::reverse(order.begin(), order.end());
                std::vector<std::string> got;
                // Later passes run over what earlier ones have loaded; only the last result is
                // kept and compared.
                for (int pass = 0; pass < 3; ++pass) got = ReadAll(*shared, order);
                // Adds the keyword index to what the threads may load at the same time.
                shared->GetKeywords();
                // Puts the answers back into the order of contexts, so that they can be compared
                // with the single reader's list.
                std::map<std::string, std::string> byContext;
                for (std::size_t i = 0; i < order.size(); ++i) byContext[order[i]] = got[i];
                for (const std::string& c : contexts) results[n].push_back(byContext[c]);
            });
        }
        for (std::thread& t : threads) t.join();
        for (const auto& r : results) EXPECT_EQ(r, expected);
        // Once the threads have ended, none of them may still hold the file stream.
        EXPECT_EQ(shared->HelpStream().UseCount(), 0);
    }
}

}  // namespace
