// WinHelp topics rendered through the reader: the page around both regions with its
// window colours and anchors, plain text for the search, fonts of the help file,
// pictures, tables and jumps into linked files, what a browser shows of a rendered
// topic, the search walk through the search manager, and damaged copies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <set>

#include "fixtures/kvHlpParagraphWriter.h"
#include "fixtures/kvHlpPictureWriter.h"
#include "Sys/kvPaths.h"
#include "kvFormatManager.h"
#include "WinHelp/kvWinHelpPictures.h"
#include "kvWinHelpSamples.h"
#include "WinHelp/kvWinHelpSystem.h"

namespace {

using kv::AnsiString;
using kv::ComPtr;
using kvtest::OpenedHelp;
namespace hlp = kvtest::hlp;
namespace fs = std::filesystem;

// The tag that the default font writes before its text. The rendered records open it without
// closing it, so the expected pages below contain no matching end tag.
const std::string kFont = "<font face=\"Arial\" size=\"2\" color=\"#000000\">";

// Builds the page that a topic is expected to give. Colours are six hex digits without the #. A
// region with no content yields no table row at all, and the non-scrolling one stands above the
// scrolling one. Pages are compared whole, so a change in the reader's markup has to be made here
// as well.
std::string Frame(const std::string& Title, const std::string& NonScrollingColor, const std::string& NonScrolling,
                  const std::string& MainColor, const std::string& Scrolling) {
    std::string page = "<html><meta HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\"><head><title>" + Title +
                       "</title></head><body topmargin=\"0\" bottommargin=\"0\" leftmargin=\"0\" rightmargin=\"0\" "
                       "bgcolor=\"#FFFFFF\"><table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\" "
                       "height=\"100%\">";
    if (!NonScrolling.empty())
        page += "<tr><td style=\"padding-bottom: 3px; border-bottom: 1px solid #000000;\" bgcolor=\"#" + NonScrollingColor +
                "\">" + NonScrolling + "</td></tr>";
    if (!Scrolling.empty())
        page += "<tr><td bgcolor=\"#" + MainColor + "\" height=\"100%\" valign=\"top\">" + Scrolling + "</td></tr>";
    return page + "</table></body></html>";
}

// The number is padded to four digits, so 3 becomes #metalink:0003. This tag, too, stays open.
std::string Anchor(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "<a name=\"#metalink:%04d\">", n);
    return text;
}

// A main window with two different colours, so a test can tell which region each one reaches. The
// bytes go into the page in the order given: 0x10, 0x20, 0x30 become 102030.
hlp::WindowDef ColouredMain() {
    hlp::WindowDef main;
    main.Flags = 0x0002 | 0x0100 | 0x0200;
    main.Name = "main";
    main.Main[0] = 0x10, main.Main[1] = 0x20, main.Main[2] = 0x30;
    main.NonScrolling[0] = 0xAA, main.NonScrolling[1] = 0xBB, main.NonScrolling[2] = 0xCC;
    return main;
}

hlp::HelpFileDef Help(std::vector<hlp::TopicDef> Topics, std::uint16_t Flags = 4) {
    hlp::HelpFileDef def;
    def.System.Flags = Flags;
    def.Topics = std::move(Topics);
    return def;
}

// Asks for a topic by its position in the written file, which is known once the file has been
// built. Topic counts from 0 in the order of def.Topics, and the context names of the topic play
// no part.
ComPtr<kv::IkvTopic> TopicOf(OpenedHelp& help, int Topic) {
    return help.Topic("TPOS_" + std::to_string(help.set.Built.Position(Topic)));
}

TEST(WinHelpTopic, ThePageHoldsBothRegionsWithTheWindowColours) {
    hlp::HelpFileDef def = Help({hlp::TextTopic("Both", "both", {"S1", "S2"}, {"B1", "B2"}),
                                 hlp::TextTopic("Scrolling only", "scroll", {"S"}), hlp::TextTopic("Last", "last", {"L"})});
    def.Windows = {ColouredMain()};
    OpenedHelp help(def);
    ASSERT_TRUE(help.opened);
    // TextTopic takes the scrolling texts before the non-scrolling ones, the reverse of their
    // order on the page. Records are numbered through both regions, but the anchors appear in the
    // scrolling one: B1 and B2 use up 1 and 2, so S1 starts at 3.
    EXPECT_EQ(TopicOf(help, 0)->GetContent(false),
              Frame("Both", "AABBCC", kFont + "B1" + kFont + "B2", "102030",
                    Anchor(3) + kFont + "S1<br>" + Anchor(4) + kFont + "S2<br>"));
    EXPECT_EQ(TopicOf(help, 1)->GetContent(false), Frame("Scrolling only", "", "", "102030", Anchor(1) + kFont + "S<br>"));
    EXPECT_EQ(TopicOf(help, 2)->GetContent(false), Frame("Last", "", "", "102030", Anchor(1) + kFont + "L<br>"))
        << "the last topic of the file shows its scrolling region";
    ComPtr<kv::IkvTopic> topic = TopicOf(help, 0);
    EXPECT_EQ(topic->GetContentType(), "text/html");
    EXPECT_EQ(topic->GetCaption(), u"Both");
    EXPECT_EQ(topic->GetHeading(), u"Both");
}

TEST(WinHelpTopic, TheSimpleTopicsOfTheWholeFileBuilderRenderTheirText) {
    OpenedHelp help(Help({hlp::SimpleTopic("Simple", "simple", {"first", "second"})}));
    ASSERT_TRUE(help.opened);
    EXPECT_EQ(TopicOf(help, 0)->GetContent(false),
              Frame("Simple", "", "", "FFFFFF", Anchor(1) + kFont + "first<br>" + Anchor(2) + kFont + "second<br>"));
    // Two spaces separate the words: one for the end of the paragraph and one between the records.
    EXPECT_EQ(TopicOf(help, 0)->GetContent(true), "first  second ");
}

TEST(WinHelpTopic, WithoutWindowRecordsTheDefaultWindowGivesWhite) {
    OpenedHelp help(Help({hlp::TextTopic("T", "t", {"S"}, {"B"})}));
    EXPECT_EQ(TopicOf(help, 0)->GetContent(false),
              Frame("T", "FFFFFF", kFont + "B", "FFFFFF", Anchor(2) + kFont + "S<br>"));
}

TEST(WinHelpTopic, PlainTextKeepsTheWordsOfRecordsAndRegionsApart) {
    hlp::TopicDef topic = hlp::TextTopic("T", "t", {"first", "second"}, {"band", "more"});
    topic.NonScrolling[1] = hlp::TextRecord(hlp::ParagraphBuilder().Text("more").End());
    topic.Scrolling[1] = hlp::TextRecord(hlp::ParagraphBuilder().Text("se<c>").Tab().Text("ond").End());
    OpenedHelp help(Help({topic, hlp::TextTopic("Only scrolling", "s", {"alone"})}));
    // The step from one record or region to the next adds a space, and so does a tab. A paragraph
    // end adds another: "first" has one and is followed by two spaces, while "band", "more" and
    // "ond" have none. Angle brackets are escaped in the plain text as well.
    EXPECT_EQ(TopicOf(help, 0)->GetContent(true), "band more first  se&lt;c&gt; ond");
    EXPECT_EQ(TopicOf(help, 1)->GetContent(true), "alone ") << "no markup around the scrolling text alone";
}

TEST(WinHelpTopic, TheHtmlIsUtf8AndThePlainTextStaysInTheCodePage) {
    // The title has 299 characters, more than a length kept in one byte could express. Its byte
    // 0xE9 becomes C3 A9 in the page, which announces UTF-8; the same byte in the topic's text
    // stays single in the plain text.
    const std::string title = "Caf\xE9 <&> " + std::string(290, 'x');
    OpenedHelp help(Help({hlp::TextTopic(title, "cafe", {"d\xE9j\xE0"})}));
    const std::string html = TopicOf(help, 0)->GetContent(false);
    EXPECT_NE(html.find("<title>Caf\xC3\xA9 <&> " + std::string(290, 'x') + "</title>"), std::string::npos)
        << "the title stands unescaped";
    EXPECT_NE(html.find("d\xC3\xA9j\xC3\xA0<br>"), std::string::npos);
    EXPECT_EQ(TopicOf(help, 0)->GetContent(true), "d\xE9j\xE0 ");
    EXPECT_EQ(TopicOf(help, 0)->GetTitle(), kv::AnsiToWide(title));
}

TEST(WinHelpTopic, RenderedOnceInTheModeOfTheFirstCallUntilReset) {
    OpenedHelp help(Help({hlp::TextTopic("T", "t", {"a<b"})}));
    ComPtr<kv::IkvTopic> topic = TopicOf(help, 0);
    EXPECT_EQ(topic->GetContent(true), "a&lt;b ");
    // The first call fixes the rendered text and later calls reuse it, whatever mode they ask for.
    // The plain "a&lt;b " therefore ends up inside the page without anchor or font tag.
    EXPECT_EQ(topic->GetContent(false), Frame("T", "", "", "FFFFFF", "a&lt;b ")) << "the plain text inside the page";
    // Reset drops the stored text but not the title, so the next call renders again in its own
    // mode.
    topic->Reset();
    EXPECT_EQ(topic->GetContent(false), Frame("T", "", "", "FFFFFF", Anchor(1) + kFont + "a&lt;b<br>"));
    EXPECT_EQ(topic->GetTitle(), u"T");
}

// The topic can be found, and its title and entry macros read as empty instead of failing; the
// error waits until the content is asked for. The message is compared too, which EXPECT_THROW
// alone would not do.
TEST(WinHelpTopic, AnOldTopicHeaderHasNoTitleAndCannotBeRendered) {
    hlp::TopicDef old = hlp::TextTopic("Old", "old", {"x"});
    old.OldHeader = true;
    OpenedHelp help(Help({old}));
    ComPtr<kv::IkvTopic> topic = TopicOf(help, 0);
    ASSERT_TRUE(topic);
    EXPECT_TRUE(topic->GetTitle().empty());
    EXPECT_TRUE(topic->GetEntryMacros().empty());
    try {
        topic->GetContent(false);
        ADD_FAILURE() << "rendered";
    } catch (const kv::Exception& e) {
        EXPECT_STREQ(e.what(), "Error : Internal error 0040");
    }
}

TEST(WinHelpTopic, FontsTablesAndJumpsOfTheHelpFile) {
    hlp::HelpFileDef def;
    def.System.Flags = 8;
    def.FaceNames = {"Arial", "Courier New"};
    def.Fonts.resize(2);
    // 30 half points are 15 points and size value 12, which the page writes as font size 4. Green
    // 0x80 alone gives the colour 008000, and attribute 0x02 gives the italic tag.
    def.Fonts[1].FaceIndex = 1;
    def.Fonts[1].Attributes = 0x02;
    def.Fonts[1].HalfPoints = 30;  // size value 12
    def.Fonts[1].Foreground[1] = 0x80;
    // A jump names its window by number, counted in the order of def.Windows. "proc" is number 1,
    // so the long hotspot that ends in 1 gets ?window=proc.
    hlp::WindowDef proc;
    proc.Flags = 0x0002;
    proc.Name = "proc";
    def.Windows = {hlp::WindowDef{}, proc};
    def.Windows[0].Flags = 0x0002;
    def.Windows[0].Name = "main";
    hlp::TopicDef topic;
    topic.Title = "Rich";
    topic.Contexts = {"rich"};
    // Font(0) switches back before the first jump, so both links show Arial. Link text is
    // underlined and takes the colour 008800 in place of the font's black.
    topic.Scrolling.push_back(hlp::TextRecord(hlp::ParagraphBuilder()
                                                  .Text("plain ")
                                                  .Font(1)
                                                  .Text("code")
                                                  .Font(0)
                                                  .ShortHotspot(0xE3, kv::ContextHash("target"))
                                                  .Text("jump")
                                                  .HotspotEnd()
                                                  .LongHotspot(0xEE, 1, kv::ContextHash("target"), 1)
                                                  .Text("in proc")
                                                  .HotspotEnd()
                                                  .End()));
    // The two numbers of a column add up to the cell's width, 5 + 100 = 105. The whole table
    // counts as one record and gets the single anchor 2.
    topic.Scrolling.push_back(hlp::TableRecord(hlp::TableBuilder(1)
                                                   .Column(5, 100)
                                                   .Column(5, 100)
                                                   .Cell(0, hlp::ParagraphBuilder().Text("c1").End())
                                                   .Cell(1, hlp::ParagraphBuilder().Text("c2").End())));
    def.Topics = {topic, hlp::TextTopic("Target", "target", {"here"})};
    OpenedHelp help(def);
    const std::string hash = std::to_string(kv::ContextHash("target"));
    // lfn=-1 marks a link into the help file itself, and HASH_ is followed by the decimal form of
    // the context's hash.
    const std::string scrolling =
        Anchor(1) + kFont + "plain <font face=\"Courier New\" size=\"4\" color=\"#008000\"><i>code</i>" +
        "<a href=\"tavenor:///sample/__kvTopics/HASH_" + hash + "?lfn=-1\"><font face=\"Arial\" size=\"2\" " +
        "color=\"#008800\"><u>jump</u></a><a href=\"tavenor:///sample/__kvTopics/HASH_" + hash +
        "?window=proc&lfn=-1\"><font face=\"Arial\" size=\"2\" color=\"#008800\"><u>in proc</u></a>" + Anchor(2) +
        "<table border=\"0\" cellpadding=\"0\" cellspacing=\"0\"><tr><td><td width=\"105\">" + kFont + "c1</td><td " +
        "width=\"105\">" + kFont + "c2</td></tr></table>";
    EXPECT_EQ(help.TitleOf("rich"), "Rich");
    EXPECT_EQ(help.Topic("rich")->GetContent(false), Frame("Rich", "", "", "FFFFFF", scrolling));
    // The jump leads to its topic.
    AnsiString link = "tavenor:///sample/__kvTopics/HASH_" + hash + "?lfn=-1";
    ASSERT_TRUE(help.reader->GetTopic(link));
    EXPECT_EQ(help.reader->GetTopic(link)->GetTitle(), u"Target");
}

TEST(WinHelpTopic, AFontTableOfANewerFormRendersTheTextWithoutFonts) {
    hlp::HelpFileDef def = Help({hlp::TextTopic("T", "t", {"text"})});
    // The fixture's own |FONT is left out so that the replacement is the sole table of that name.
    // Its face names begin at 12, a form the font parser refuses, and the topic then renders with
    // no font tags instead of failing.
    def.Omit = {"|FONT"};
    hlp::FontOptions newer;
    newer.FaceOffset = 12;
    def.ExtraFiles = {{"|FONT", hlp::WriteFont({"Arial"}, {hlp::FontDescriptor{}}, newer)}};
    OpenedHelp help(def);
    EXPECT_EQ(TopicOf(help, 0)->GetContent(false), Frame("T", "", "", "FFFFFF", Anchor(1) + "text<br>"));
    EXPECT_EQ(TopicOf(help, 0)->GetContent(true), "text ");
}

// Makes an 8-bit picture whose grey values rise along both axes and wrap at 256.
hlp::PictureDef GreyPicture(std::uint32_t Width, std::uint32_t Height) {
    hlp::PictureDef dib;
    dib.Type = 6;
    dib.BitCount = 8;
    dib.Width = Width;
    dib.Height = Height;
    dib.Palette = hlp::GreyPalette(256);
    // Rows are padded to a multiple of four bytes, as bitmaps require: a width of 5 gives 8, and
    // 16 stays 16. The padding is written as zero.
    const std::uint32_t row = (Width + 3) / 4 * 4;
    for (std::uint32_t y = 0; y < Height; ++y)
        for (std::uint32_t x = 0; x < row; ++x) dib.Pixels += static_cast<char>(x < Width ? (x * 16 + y * 8) & 0xFF : 0);
    return dib;
}

hlp::PictureDef Metafile() {
    hlp::PictureDef wmf;
    wmf.Type = 8;
    wmf.Pixels = std::string(64, 'M');
    return wmf;
}

TEST(WinHelpTopic, PicturesBecomeImagesThatTheReaderServes) {
    hlp::HelpFileDef def = Help({});
    // The topic below covers three cases: picture 2 is a bitmap, 3 is a metafile, and 4 has no
    // data in the file.
    def.Pictures = {{2, hlp::WritePictureFile({GreyPicture(16, 8)})}, {3, hlp::WritePictureFile({Metafile()})}};
    hlp::TopicDef topic;
    topic.Title = "Pictures";
    topic.Contexts = {"pictures"};
    topic.Scrolling.push_back(hlp::TextRecord(
        hlp::ParagraphBuilder().Picture(0x86, 2).Text("a").Picture(0x87, 3).Text("b").Picture(0x88, 4).Text("c").End()));
    def.Topics = {topic};
    OpenedHelp help(def);
    // Rendering the topic is what registers its pictures with the reader, so the order of these
    // checks matters: BITMAP_2 is unknown before GetContent and served afterwards.
    EXPECT_FALSE(help.Topic("BITMAP_2")) << "not before a topic showed it";
    const std::string image = "<img src=\"tavenor:///sample/__kvTopics/BITMAP_";
    EXPECT_EQ(help.Topic("pictures")->GetContent(false),
              Frame("Pictures", "", "", "FFFFFF",
                    Anchor(1) + image + "2?lfn=-1\">" + kFont + "a" + kFont + "b" + image + "4?lfn=-1\">" + kFont + "c"))
        << "a metafile shows no image; a missing picture keeps its image";
    ComPtr<kv::IkvTopic> bitmap = help.Topic("BITMAP_2");
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->GetContentType(), "image/bmp");
    EXPECT_EQ(bitmap->GetContent(false).substr(0, 2), "BM");
    // The metafile is registered, as the count of 2 shows, but no topic is served for it. Picture
    // 4 is not registered at all.
    EXPECT_FALSE(help.Topic("BITMAP_3"));
    EXPECT_FALSE(help.Topic("BITMAP_4"));
    EXPECT_EQ(help.reader->GetBitmapListObject()->Count(), 2) << "pictures 2 and 3 registered once";
    help.Topic("pictures")->GetContent(false);
    EXPECT_EQ(help.reader->GetBitmapListObject()->Count(), 2);
}

TEST(WinHelpTopic, JumpsIntoLinkedFilesCarryTheirLinkFileNumber) {
    hlp::HelpFileDef other = Help({hlp::TextTopic("Other One", "other_one", {"far away"})});
    other.Title = "Other";
    hlp::TopicDef topic;
    topic.Title = "Main";
    topic.Contexts = {"main_topic"};
    // The jump names the file OTHER.HLP, while the file on disk is other.hlp, so the two have to
    // be matched without regard to case.
    topic.Scrolling.push_back(hlp::TextRecord(hlp::ParagraphBuilder()
                                                  .LongHotspot(0xEB, 4, kv::ContextHash("other_one"), 0, "OTHER.HLP")
                                                  .Text("go")
                                                  .HotspotEnd()
                                                  .End()));
    hlp::HelpSetDef set{"main.hlp", Help({topic}), hlp::ContentsFile().Link("OTHER.HLP").Topic(1, "Main", "main_topic"),
                        {{"other.hlp", other}}};
    OpenedHelp help(set);
    ComPtr<kv::IHelpTopicTree> tree;
    // The contents are read before the topic is rendered. OTHER.HLP is the first file they link
    // to, so its number is 0, where a jump within the same file carries -1.
    ASSERT_TRUE(help.reader->GetContents(tree));
    const std::string html = help.Topic("main_topic")->GetContent(false);
    const std::string link = "tavenor:///sample/__kvTopics/HASH_" + std::to_string(kv::ContextHash("other_one")) + "?lfn=0";
    EXPECT_NE(html.find("<a href=\"" + link + "\">"), std::string::npos) << html;
    ComPtr<kv::IkvTopic> far = help.reader->GetTopic(link);
    ASSERT_TRUE(far);
    EXPECT_EQ(far->GetTitle(), u"Other One");
    // The topic reports the linked file as its source, not the main one that was opened, and its
    // own link keeps the number 0.
    EXPECT_EQ(kv::NativePath(far->GetFileName()), help.dir.path() / "other.hlp");
    EXPECT_NE(far->GetTopicLink().find("lfn=0"), std::string::npos);
}

// --- the search walk -----------------------------------------------------------------------

std::vector<std::string> Hits(kv::IkvFormatParser* Parser, const std::string& Query, int& Walked) {
    // Walks the whole search and returns the titles of the topics that match. Next also steps
    // through topics without a match, for which the link is empty, so Walked counts the topics
    // visited and not the hits.
    kv::TkvHelpFormatManager manager;
    ComPtr<kv::IkvSearchManager> search;
    manager.CreateSearchManager(Parser, search);
    search->StartSearch(Query);
    std::vector<std::string> hits;
    kv::WideString title;
    AnsiString link;
    Walked = 0;
    while (search->Next(title, link)) {
        ++Walked;
        if (!link.empty()) hits.push_back(kv::WideToAnsi(title));
    }
    return hits;
}

TEST(WinHelpTopic, TheSearchManagerFindsWordsInTopics) {
    hlp::HelpFileDef def = Help({hlp::TextTopic("Alpha", "a", {"alpha words here", "and more"}, {"banner"}),
                                 hlp::TextTopic("Beta", "b", {"beta words"}, {"alphabet"}),
                                 hlp::TextTopic("Both", "c", {"alpha"}, {"beta"}),
                                 hlp::TextTopic("Joined", "d", {"tail"}, {"head"})},
                                8);
    for (int t = 0; t < 4; ++t) def.Topics[static_cast<std::size_t>(t)].Scrolling[0].Place.Straddle = 5;
    OpenedHelp help(def);
    int walked = 0;
    // A word occurs where its text does: "alpha" in "alphabet" too.
    EXPECT_EQ(Hits(help.reader.get(), "alpha", walked), (std::vector<std::string>{"Alpha", "Beta", "Both"}));
    EXPECT_EQ(walked, 4);
    // Spaces, commas and semicolons separate the words of a query, and a topic has to contain all
    // of them. Beta has "words" and, within "alphabet", "alpha", but it lacks "here".
    EXPECT_EQ(Hits(help.reader.get(), "words alpha;here", walked), std::vector<std::string>{"Alpha"});
    EXPECT_EQ(Hits(help.reader.get(), "words,more", walked), std::vector<std::string>{"Alpha"});
    EXPECT_EQ(Hits(help.reader.get(), "headtail", walked), std::vector<std::string>{})
        << "the words at the end of one region and the start of the other stay apart";
    EXPECT_EQ(Hits(help.reader.get(), "bannermore", walked), std::vector<std::string>{});
    // One topic is titled "Alpha", yet nothing is found, so titles take no part in the search.
    EXPECT_EQ(Hits(help.reader.get(), "Alpha", walked), std::vector<std::string>{}) << "the search regards case";
}

// --- what a browser shows ------------------------------------------------------------------

bool HaveChromium() { return std::system("command -v chromium >/dev/null 2>&1") == 0; }

TEST(WinHelpTopic, ABrowserShowsTheTextLinksAndPictures) {
    // The browser shows what comparing strings cannot: that the markup, with its open tags, still
    // displays the text, the link and the picture.
    if (!HaveChromium()) GTEST_SKIP() << "chromium is not installed";
    hlp::HelpFileDef def = Help({});
    def.Pictures = {{1, hlp::WritePictureFile({GreyPicture(24, 12)})}};
    hlp::TopicDef topic;
    topic.Title = "Shown";
    topic.Contexts = {"shown"};
    topic.NonScrolling.push_back(hlp::TextRecord(hlp::ParagraphBuilder().Centred().Text("Banner <title>").End()));
    topic.Scrolling.push_back(hlp::TextRecord(hlp::ParagraphBuilder()
                                                  .LeftIndent(20)
                                                  .Text("Before ")
                                                  .ShortHotspot(0xE3, kv::ContextHash("shown"))
                                                  .Text("the jump")
                                                  .HotspotEnd()
                                                  .Text(" after.")
                                                  .ParagraphEnd()
                                                  .Picture(0x86, 1)
                                                  .End()));
    topic.Scrolling.push_back(hlp::TableRecord(hlp::TableBuilder(1)
                                                   .Column(0, 50)
                                                   .Column(0, 50)
                                                   .Cell(0, hlp::ParagraphBuilder().Text("left cell").End())
                                                   .Cell(1, hlp::ParagraphBuilder().Text("right cell").End())));
    def.Topics = {topic};
    OpenedHelp help(def);
    // The page has to be rendered before the picture is fetched, since the reader serves a picture
    // once a topic has shown it.
    std::string html = help.Topic("shown")->GetContent(false);
    // The picture's link, served by the reader, becomes a file beside the page.
    const std::string pictureLink = "tavenor:///sample/__kvTopics/BITMAP_1?lfn=-1";
    const std::size_t at = html.find(pictureLink);
    ASSERT_NE(at, std::string::npos);
    html.replace(at, pictureLink.size(), "picture1.bmp");
    help.dir.Write("picture1.bmp", help.reader->GetTopic(pictureLink)->GetContent(false));
    // The script runs on load, when the images have finished, and writes what the page shows as
    // JSON into a pre element that --dump-dom then prints. getAttribute returns the href as
    // written, not as the browser resolves it.
    const std::string probe =
        "<script>window.onload=function(){var p=document.createElement('pre');p.id='probe';"
        "p.textContent=JSON.stringify({text:document.body.innerText,"
        "links:Array.from(document.links).map(function(a){return a.getAttribute('href');}),"
        "images:Array.from(document.images).map(function(i){return i.naturalWidth+'x'+i.naturalHeight;})});"
        "document.body.appendChild(p);}</script>";
    html.insert(html.find("</body>"), probe);
    const fs::path page = help.dir.Write("page.html", html);
    const std::string command = "chromium --headless --no-sandbox --disable-gpu --dump-dom 'file://" + page.string() +
                                "' 2>/dev/null >'" + (help.dir.path() / "dom.html").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string dom = kvtest::ReadFileBytes(help.dir.path() / "dom.html");
    // The script's source is in the dump too, but it creates the element by name and does not
    // contain this tag, so the search finds the result itself.
    const std::size_t start = dom.find("<pre id=\"probe\">");
    ASSERT_NE(start, std::string::npos) << dom;
    // Angle brackets in the JSON are escaped in the dump, so the first end tag after start closes
    // the probe.
    const std::string shown = dom.substr(start, dom.find("</pre>", start) - start);
    EXPECT_NE(shown.find("Banner &lt;title&gt;"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Before the jump after."), std::string::npos) << shown;
    EXPECT_NE(shown.find("left cell"), std::string::npos) << shown;
    EXPECT_NE(shown.find("right cell"), std::string::npos) << shown;
    // The closing bracket of the array is part of the match, so the page must have this one link
    // and no other.
    EXPECT_NE(shown.find("\"links\":[\"tavenor:///sample/__kvTopics/HASH_" + std::to_string(kv::ContextHash("shown")) +
                         "?lfn=-1\"]"),
              std::string::npos)
        << shown;
    // An image that failed to load would report 0x0.
    EXPECT_NE(shown.find("\"images\":[\"24x12\"]"), std::string::npos) << "the picture loads: " << shown;
    EXPECT_EQ(dom.find("<title>Shown</title>") == std::string::npos, false) << "the title reaches the head";
}

// --- damaged copies -------------------------------------------------------------------------

hlp::HelpSetDef RichSet() {
    // Brings many features together so that damage can reach many paths: fonts, a coloured window,
    // a picture, two regions, jumps within the file and into a linked one, a macro and a table.
    hlp::HelpFileDef def = Help({}, 4);
    def.FaceNames = {"Arial", "Times"};
    def.Fonts.resize(2);
    def.Fonts[1].FaceIndex = 1;
    def.Windows = {ColouredMain()};
    def.Pictures = {{1, hlp::WritePictureFile({GreyPicture(8, 4)})}};
    for (int t = 0; t < 6; ++t) {
        hlp::TopicDef topic = hlp::TextTopic("Topic " + std::to_string(t), "t" + std::to_string(t),
                                             {kvtest::Prose(t, 600), kvtest::Prose(t + 10, 300)}, {"band"});
        topic.Scrolling.push_back(hlp::TextRecord(hlp::ParagraphBuilder()
                                                      .Centred()
                                                      .LeftIndent(10)
                                                      .Border(0x0A)
                                                      .Font(1)
                                                      .Text("jump ")
                                                      .ShortHotspot(0xE3, kv::ContextHash("t0"))
                                                      .Text("here")
                                                      .HotspotEnd()
                                                      .LongHotspot(0xEA, 6, 1, 0, "linked.hlp", "main")
                                                      .Text("there")
                                                      .HotspotEnd()
                                                      .Macro(0xC8, "Back()")
                                                      .Text("back")
                                                      .HotspotEnd()
                                                      .Picture(0x86, 1)
                                                      .End()));
        topic.Scrolling.push_back(hlp::TableRecord(hlp::TableBuilder(0, 200)
                                                       .Column(10, 90)
                                                       .Column(10, 90)
                                                       .Cell(0, hlp::ParagraphBuilder().Text("a").End())
                                                       .Cell(1, hlp::ParagraphBuilder().Text("b").End())));
        // TextTopic has filled positions 0 and 1 with prose, so 2 is the record with the jumps.
        topic.Scrolling[2].Place.Straddle = 7;
        def.Topics.push_back(topic);
    }
    return {"rich.hlp", def,
            hlp::ContentsFile().Link("linked.hlp").Heading(1, "Book").Topic(2, "Zero", "t0").Topic(2, "One", "t1"),
            {{"linked.hlp", Help({hlp::TextTopic("Linked", "linked", {"linked text"})})}}};
}

TEST(WinHelpTopic, DamagedCopiesRenderWithoutFault) {
    kvtest::TempDir dir;
    // The set is written once. Each round damages a fresh copy of the good bytes and writes it
    // over rich.hlp, so damage does not add up and linked.hlp stays intact.
    const hlp::WrittenHelpSet set = hlp::WriteHelpSet(dir.path(), RichSet());
    const std::string good = kvtest::ReadFileBytes(set.Help);
    const std::size_t topicStart = set.Built.TopicStart;
    std::mt19937 random(118);
    for (int round = 0; round < 400; ++round) {
        std::string bytes = good;
        // Each seventh round cuts the file short. Of the others, those divisible by three change
        // bytes anywhere, and the rest change them from TopicStart on.
        if (round % 7 == 0) {
            bytes.resize(random() % bytes.size());
        } else {
            // Mostly inside |TOPIC, where the records are.
            const std::size_t span = bytes.size() - topicStart;
            for (int flips = 1 + static_cast<int>(random() % 6); flips > 0; --flips) {
                const std::size_t at = round % 3 == 0 ? random() % bytes.size() : topicStart + random() % span;
                bytes[at] = static_cast<char>(random());
            }
        }
        dir.Write("rich.hlp", bytes);
        ComPtr<kv::TkvWinHelpParser> reader = kv::MakeCom<kv::TkvWinHelpParser>();
        // Open stands outside the try block: it has to report an unusable file by returning false,
        // as an exception from it would fail the test.
        if (!reader->Open(kv::Utf8ToWide(set.Help.string()), u"rich")) continue;
        try {
            ComPtr<kv::IHelpTopicTree> tree;
            reader->GetContents(tree);
            reader->Reset();
            AnsiString text;
            kv::WideString title;
            AnsiString link;
            // The limit is far above the seven topics of the intact set, and it ends a walk that
            // damage has turned into a loop.
            for (int steps = 0; steps < 50 && reader->Next(text, title, link); ++steps) {
                if (ComPtr<kv::IkvTopic> topic = reader->GetTopic(link)) topic->GetContent(false);
            }
        } catch (const kv::Exception&) {
            // A damaged file may fail with the reader's errors; it must not crash.
        }
    }
}

}  // namespace
