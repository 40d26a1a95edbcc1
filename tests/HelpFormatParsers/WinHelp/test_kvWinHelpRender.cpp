// Rendering WinHelp text records: attributes, fonts, tables, hotspots and pictures,
// in HTML and in plain text, and records that are damaged or hold what cannot be shown.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "fixtures/kvHlpParagraphWriter.h"
#include "fixtures/kvHlpSystemWriter.h"
#include "WinHelp/kvWinHelpRender.h"

namespace {

using kvtest::hlp::ParagraphBuilder;
using kvtest::hlp::RecordData1;
using kvtest::hlp::TableBuilder;

// Fonts: 0 Arial 10 black plain, 1 Times bold red, 2 Courier italic+bold+strike blue.
std::string TestFonts() {
    // Entries are in the order of the face list below and of the font numbers the records use, so
    // Font(1) in a test means fonts[1]. The default FaceIndex of fonts[0] has to lead to Arial,
    // the first face.
    std::vector<kvtest::hlp::FontDescriptor> fonts(3);
    // The size attribute expected in the HTML is a third of the size value: 30 gives size="10", 9
    // gives "3" and 3 gives "1". Changing HalfPoints here means changing kArial, kTimes and the
    // Courier string too.
    fonts[0].HalfPoints = 66;  // size value 30
    fonts[1].Attributes = 0x01;
    fonts[1].HalfPoints = 24;  // size value 9
    fonts[1].FaceIndex = 1;
    // Index 0 is the red byte and index 2 the blue one, so this font is expected as #FF0000 and
    // font 2, with 0xAB at index 2, as #0000AB.
    fonts[1].Foreground[0] = 0xFF;
    // The three bits are expected as <b>, <i> and <s>, which makes this the one font that tests
    // several styles at once.
    fonts[2].Attributes = 0x01 | 0x02 | 0x08;
    fonts[2].HalfPoints = 12;  // size value 3
    fonts[2].FaceIndex = 2;
    fonts[2].Foreground[2] = 0xAB;
    return kvtest::hlp::WriteFont({"Arial", "Times", "Courier"}, fonts);
}

// Stands in for the open help file. It answers the renderer's questions from the public fields,
// which a test may change before rendering, and keeps a list of the pictures it was asked for.
class FakeHost final : public kv::TkvWinHelpRenderHost {
public:
    // A null result is how the host says that the file has no font table; WithoutAFontTable relies
    // on it.
    const kv::THlpFontFile* Fonts() override { return withFonts ? &fonts : nullptr; }
    kv::WideString Key() override { return u"site"; }
    kv::WideString FileName() override { return u"C:\\help\\guide.hlp"; }
    // The result shows up as lfn= in the link: other.hlp gives lfn=2. The -1 for a name not in the
    // map is the same number that links within the file itself carry.
    std::int32_t LinkedFileIndex(const kv::WideString& File) override {
        const auto it = linked.find(kv::WideToUtf8(File));
        return it == linked.end() ? -1 : it->second;
    }
    // Number comes from the record, so the range is checked before the cast to an unsigned index.
    // With two names, 1 gives "proc", and 0xFF is past the end and gives an empty name.
    kv::AnsiString WindowName(std::int32_t Number) override {
        return Number >= 0 && Number < static_cast<std::int32_t>(windows.size()) ? windows[static_cast<std::size_t>(Number)]
                                                                                : kv::AnsiString();
    }
    // The name is stored before the answer is decided, so a refused picture is listed as well.
    bool ShowPicture(std::int32_t Number, const kv::AnsiString& Name) override {
        shown.push_back(Name);
        return Number != 9;  // picture 9 is one the cache cannot show
    }

    kv::THlpFontFile fonts{TestFonts()};
    bool withFonts = true;
    std::map<std::string, std::int32_t> linked{{"other.hlp", 2}};
    std::vector<kv::AnsiString> windows{"main", "proc"};
    // Names in the order of the calls. The list grows over all renderings that use the same host,
    // so a test that renders twice has to clear it.
    std::vector<kv::AnsiString> shown;
};

// Renders one paragraph record with a renderer of its own, so no font or alignment carries over
// from an earlier call. The commands and the text go in as two separate streams, which the
// renderer has to keep in step.
std::string Paragraph(FakeHost& host, const ParagraphBuilder& p, bool plain) {
    std::string out;
    kv::TkvWinHelpRecordRenderer(host, plain).RenderParagraph(RecordData1(p.Body(), 0), p.TextData(), out);
    return out;
}

// The same for a table record; the text of all its cells is in one stream.
std::string Table(FakeHost& host, const TableBuilder& t, bool plain) {
    std::string out;
    kv::TkvWinHelpRecordRenderer(host, plain).RenderTable(RecordData1(t.Body(), 0), t.TextData(), out);
    return out;
}

const std::string kArial = "<font face=\"Arial\" size=\"10\" color=\"#000000\">";
const std::string kTimes = "<font face=\"Times\" size=\"3\" color=\"#FF0000\">";
// Font 0 inside a hotspot: face and size stay, only the colour becomes the green of links. After
// the hotspot the expected strings return to kArial.
const std::string kGreenArial = "<font face=\"Arial\" size=\"10\" color=\"#008800\">";
const std::string kTable = "<table border=\"0\" cellpadding=\"0\" cellspacing=\"0\">";
const std::string kRule = "<hr color=\"#CCCCCC\"><br>";

// One record with the output expected from each of the two modes. Check renders the same record
// twice, so a command has to take up the same bytes whether or not it shows anything.
struct Case {
    const char* Name;
    ParagraphBuilder Record;
    std::string Html;
    std::string Plain;
};

// Each case gets a new host, so its result does not depend on the cases before it. EXPECT_EQ lets
// the remaining cases run after a failure, and the trace names the case that failed.
void Check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        FakeHost host;
        EXPECT_EQ(Paragraph(host, c.Record, false), c.Html);
        EXPECT_EQ(Paragraph(host, c.Record, true), c.Plain);
    }
}

// Attributes wrap the text in HTML and leave plain text unchanged. Alignment is expected twice,
// outside and inside the indent table, and still twice when there is no indent. The indent is the
// sum of both values: 10 + 5 gives a cell 15 wide, while 10 - 10 gives 0 and no table at all.
TEST(WinHelpRender, ParagraphAttributes) {
    // Of the border bits, 0x02 and 0x08 together draw the two rules, and 0x01 with 0x04 draws
    // nothing. An ampersand and quotes pass through as they are, and < and > are escaped even in
    // plain text. The last case sets values that show nothing: if one were read with the wrong
    // length, "after" would not come out intact.
    Check({
        {"no attributes, text escaped in both modes", ParagraphBuilder().Text("a<b").End(), kArial + "a&lt;b", "a&lt;b"},
        {"> and & are escaped as the text has them", ParagraphBuilder().Text("x>y & \"z\"").End(),
         kArial + "x&gt;y & \"z\"", "x&gt;y & \"z\""},
        {"centred with a left indent", ParagraphBuilder().Centred().LeftIndent(20).Text("c").End(),
         "<p align=\"center\">" + kTable + "<tr><td width=\"20\"> </td><td><p align=\"center\">" + kArial +
             "c</td></tr></table></p></p>",
         "c"},
        {"right-aligned", ParagraphBuilder().RightAligned().Text("r").End(),
         "<p align=\"right\"><p align=\"right\">" + kArial + "r</p></p>", "r"},
        {"left and first-line indents add up", ParagraphBuilder().LeftIndent(10).FirstLineIndent(5).Text("i").End(),
         kTable + "<tr><td width=\"15\"> </td><td>" + kArial + "i</td></tr></table>", "i"},
        {"an indent that comes to nothing", ParagraphBuilder().LeftIndent(10).FirstLineIndent(-10).Text("i").End(),
         kArial + "i", "i"},
        {"rules above and below", ParagraphBuilder().Border(0x02 | 0x08).Text("b").End(), kRule + kArial + "b" + kRule,
         "b"},
        {"a box border without top or bottom", ParagraphBuilder().Border(0x01 | 0x04).Text("b").End(), kArial + "b", "b"},
        {"values that only move the stream",
         ParagraphBuilder()
             .Unknown(100000)
             .SpaceAbove(-3)
             .SpaceBelow(200)
             .LineSpacing(1)
             .RightIndent(7)
             .Flag0080()
             .Tabs({{100, {}}, {200, 2}, {16000, 1}})
             .Text("after")
             .End(),
         kArial + "after", "after"},
    });
}

// Each run of text gets its font tag again after a command, even if the font is the same, and
// style tags close at the end of the run. That is why kArial is repeated after every break and
// tab. Plain text turns a line break, a paragraph end, a tab and a non-breaking space into one
// blank each.
TEST(WinHelpRender, FontsAndCommands) {
    // Text and commands alternate, so a command that took too much or too little data would shift
    // all that follows. The non-breaking hyphen adds no character: the "-" comes from the text
    // "-x". Zero bytes among the commands use up no text, so "b" still belongs to the command
    // after them. In the last case no command follows "lost", and it is not shown.
    Check({
        {"font changes",
         ParagraphBuilder().Text("one ").Font(1).Text("two").Font(2).Text("three").Font(0).Text("four").End(),
         kArial + "one " + kTimes + "<b>two</b>" +
             "<font face=\"Courier\" size=\"1\" color=\"#0000AB\"><b><i><s>three</i></b></s>" + kArial + "four",
         "one twothreefour"},
        {"a font the table lacks keeps the current one", ParagraphBuilder().Font(1).Text("x").Font(7).Text("y").End(),
         kTimes + "<b>x</b>" + kTimes + "<b>y</b>", "xy"},
        {"breaks and tabs", ParagraphBuilder().Text("a").LineBreak().Text("b").ParagraphEnd().Text("c").Tab().Text("d").End(),
         kArial + "a<br>" + kArial + "b<br>" + kArial + "c<code>    </code>" + kArial + "d", "a b c d"},
        {"a non-breaking space stands between its words",
         ParagraphBuilder().Text("Windows").NonBreakSpace().Text("95").NonBreakHyphen().Text("-x").End(),
         kArial + "Windows&nbsp;" + kArial + "95" + kArial + "-x", "Windows 95-x"},
        {"commands with data that show nothing",
         ParagraphBuilder().Text("a").Field(0x11223344).Text("b").DataType(0x7F).Text("c").Command41(0xFF).Text("d").End(),
         kArial + "a" + kArial + "b" + kArial + "c" + kArial + "d", "abcd"},
        {"unknown commands carry no data", ParagraphBuilder().Text("a").Command(0x99).Text("b").End(),
         kArial + "a" + kArial + "b", "ab"},
        {"zero bytes take no text", ParagraphBuilder().Text("a").Raw(std::string(2, '\0')).Command(0x81).Text("b").End(),
         kArial + "a<br>" + kArial + "b", "a b"},
        {"text that runs out before the commands",
         ParagraphBuilder().Text("only").LineBreak().LineBreak(), kArial + "only<br><br>", "only  "},
        {"a stream without its end", ParagraphBuilder().Text("x").LineBreak().Text("lost"), kArial + "x<br>", "x "},
    });
}

// In plain text a hotspot's start and its end each become one blank, so "go" followed by " on"
// reads " go  on" with two blanks. A hotspot that is never ended, like "v", gets neither the
// closing </a> nor the second blank.
TEST(WinHelpRender, Hotspots) {
    // The number is the topic's hash, written as unsigned: 4294967295 has to stay that and not
    // turn into -1.
    const std::string hash = "tavenor:///site/__kvTopics/HASH_123";
    // The command byte decides between popup and jump and whether the link is green. The long
    // form's kind decides what follows the hash: 0 nothing, 1 a window number, 4 a file name, 6 a
    // file and a window name. Number 1 becomes window=proc through the host, and 0xFF leaves the
    // window out. Macro links point to "#", and the macro's text does not appear in the output.
    Check({
        {"a jump in the file itself",
         ParagraphBuilder().ShortHotspot(0xE3, 123).Text("go").HotspotEnd().Text(" on").End(),
         "<a href=\"" + hash + "?lfn=-1\">" + kGreenArial + "<u>go</u></a>" + kArial + " on", " go  on"},
        {"a popup", ParagraphBuilder().ShortHotspot(0xE2, 123).Text("p").HotspotEnd().End(),
         "<a href=\"" + hash + "?popup=true&lfn=-1\">" + kGreenArial + "<u>p</u></a>", " p "},
        {"jumps without the hotspot colour are underlined",
         ParagraphBuilder().ShortHotspot(0xE6, 123).Text("u").HotspotEnd().ShortHotspot(0xE7, 4294967295u).Text("v").End(),
         "<a href=\"" + hash + "?popup=true&lfn=-1\">" + kArial + "<u>u</u></a>" +
             "<a href=\"tavenor:///site/__kvTopics/HASH_4294967295?lfn=-1\">" + kArial + "<u>v</u>",
         " u  v"},
        {"a jump into another file",
         ParagraphBuilder().LongHotspot(0xEB, 4, 7, 0, "other.hlp").Text("o").HotspotEnd().End(),
         "<a href=\"tavenor:///site/__kvTopics/HASH_7?lfn=2\">" + kGreenArial + "<u>o</u></a>", " o "},
        {"a popup into another file and window",
         ParagraphBuilder().LongHotspot(0xEA, 6, 7, 0, "other.hlp", "win").Text("w").HotspotEnd().End(),
         "<a href=\"tavenor:///site/__kvTopics/HASH_7?window=win&popup=true&lfn=2\">" + kGreenArial + "<u>w</u></a>",
         " w "},
        {"a window by number, or none",
         ParagraphBuilder()
             .LongHotspot(0xEE, 1, 8, 1)
             .Text("n")
             .HotspotEnd()
             .LongHotspot(0xEE, 1, 8, 0xFF)
             .Text("m")
             .HotspotEnd()
             .End(),
         "<a href=\"tavenor:///site/__kvTopics/HASH_8?window=proc&lfn=-1\">" + kGreenArial + "<u>n</u></a>" +
             "<a href=\"tavenor:///site/__kvTopics/HASH_8?lfn=-1\">" + kGreenArial + "<u>m</u></a>",
         " n  m "},
        {"a jump of kind 0 in its own file, without colour",
         ParagraphBuilder().LongHotspot(0xEF, 0, 9).Text("k").HotspotEnd().Text("after").End(),
         "<a href=\"tavenor:///site/__kvTopics/HASH_9?lfn=-1\">" + kArial + "k</a>" + kArial + "after", " k after"},
        {"macro hotspots",
         ParagraphBuilder().Macro(0xC8, "Exec(\"x\")").Text("m").HotspotEnd().Macro(0xCC, "Close()").Text("c").HotspotEnd().End(),
         "<a href=\"#\">" + kGreenArial + "<u>m</u></a><a href=\"#\">" + kArial + "c</a>", " m  c "},
    });
}

// A picture that is not shown must still be read to its end, or the "x" after it would be lost or
// misread. The literals with zero bytes are built with an explicit length, because a plain C
// string would stop at the first zero.
TEST(WinHelpRender, Pictures) {
    const std::string bitmap = "<img src=\"tavenor:///site/__kvTopics/BITMAP_";
    Check({
        {"a picture", ParagraphBuilder().Text("see").Picture(0x86, 2).Text("it").End(),
         kArial + "see" + bitmap + "2?lfn=-1\">" + kArial + "it", "seeit"},
        {"left and right pictures, the kind with hotspots",
         ParagraphBuilder().Picture(0x87, 3, 0x22).Picture(0x88, 4).End(),
         bitmap + "3?lfn=-1\">" + bitmap + "4?lfn=-1\">", ""},
        {"a picture the cache cannot show", ParagraphBuilder().Picture(0x86, 9).Text("x").End(), kArial + "x", "x"},
        {"a picture stored inside the topic is skipped",
         ParagraphBuilder().PictureData(0x86, 3, std::string("\x01\x00", 2) + std::string(40, 'P')).Text("x").End(),
         kArial + "x", "x"},
        {"a flag of no known meaning", ParagraphBuilder().PictureData(0x86, 3, std::string("\x07\x00\x02\x00", 4)).Text("x").End(),
         kArial + "x", "x"},
        {"an embedded window", ParagraphBuilder().PictureData(0x86, 5, std::string(6, '\0') + "dll,class,param" + '\0').Text("x").End(),
         kArial + "x", "x"},
        {"a picture of an unknown kind", ParagraphBuilder().PictureData(0x86, 9, "whatever").Text("x").End(), kArial + "x",
         "x"},
    });
    // One host for both calls here, since the subject is what the host was asked and not the
    // output.
    FakeHost host;
    Paragraph(host, ParagraphBuilder().Picture(0x86, 2).Picture(0x86, -1).End(), false);
    // The number is signed, so -1 gives the name BITMAP_-1. Names arrive in the order of the
    // record.
    EXPECT_EQ(host.shown, (std::vector<kv::AnsiString>{"BITMAP_2", "BITMAP_-1"}));
    // Without this the names of the HTML rendering would still be in the list and the check below
    // would fail.
    host.shown.clear();
    Paragraph(host, ParagraphBuilder().Picture(0x86, 2).End(), true);
    EXPECT_TRUE(host.shown.empty()) << "plain text registers no pictures";
}

TEST(WinHelpRender, WithoutAFontTable) {
    FakeHost host;
    host.withFonts = false;
    // Ordinary text gets no font tag and Font(1) changes nothing, but a hotspot still gets its
    // green, in a tag that holds only the colour.
    EXPECT_EQ(Paragraph(host, ParagraphBuilder().Text("a").Font(1).Text("b").ShortHotspot(0xE3, 1).Text("c").End(), false),
              "ab<a href=\"tavenor:///site/__kvTopics/HASH_1?lfn=-1\"><font color=\"#008800\"><u>c</u>");
    EXPECT_EQ(Paragraph(host, ParagraphBuilder().Text("a").Font(1).Text("b").End(), true), "ab");
}

TEST(WinHelpRender, Tables) {
    // Like Case, but with a table record, which needs Table instead of Paragraph.
    struct TableCase {
        const char* Name;
        TableBuilder Record;
        std::string Html;
        std::string Plain;
    };
    // Both cells carry their own end command and are used in several cases, so a difference
    // between the expected strings comes from the table and not from its cells.
    const ParagraphBuilder a = ParagraphBuilder().Text("a").End();
    const ParagraphBuilder b = ParagraphBuilder().Text("b").End();
    // A cell is as wide as its gap and column together, 10 + 100 = 110 in the first case. A column
    // the table does not define gets width 0 and its text is still shown. Attributes stay set from
    // cell to cell: only the first cell asks for centring, yet "b" is centred too. Kind 4 gives
    // empty output in both modes, and a record without its end still closes the table.
    const std::vector<TableCase> cases = {
        {"two columns of a plain table", TableBuilder(1).Column(10, 100).Column(0, 200).Cell(0, a).Cell(1, b),
         kTable + "<tr><td><td width=\"110\">" + kArial + "a</td><td width=\"200\">" + kArial + "b</td></tr></table>",
         "ab"},
        {"a relative table scales to its minimum width", TableBuilder(0, 400).Column(0, 16383).Cell(0, a),
         kTable + "<tr><td><td width=\"202\">" + kArial + "a</td></tr></table>", "a"},
        {"a relative table without a minimum width keeps its widths", TableBuilder(2, 0).Column(5, 50).Cell(0, a),
         kTable + "<tr><td><td width=\"55\">" + kArial + "a</td></tr></table>", "a"},
        {"another cell of the same column starts no column",
         TableBuilder(3).Column(0, 10).Column(0, 20).Cell(0, a).Cell(0, b).Cell(1, a),
         kTable + "<tr><td><td width=\"10\">" + kArial + "a" + kArial + "b</td><td width=\"20\">" + kArial +
             "a</td></tr></table>",
         "aba"},
        {"cells inherit what earlier cells set",
         TableBuilder(1).Column(0, 10).Column(0, 10).Cell(0, ParagraphBuilder().Centred().Text("c").End()).Cell(1, b),
         kTable + "<tr><td><td width=\"10\"><p align=\"center\"><p align=\"center\">" + kArial +
             "c</p></p></td><td width=\"10\"><p align=\"center\"><p align=\"center\">" + kArial + "b</p></p></td></tr></table>",
         "cb"},
        {"a table of an unknown kind shows nothing", TableBuilder(4).Column(0, 10).Cell(0, a), "", ""},
        {"a column outside the column table", TableBuilder(1).Column(0, 10).Cell(3, a),
         kTable + "<tr><td></td><td width=\"0\">" + kArial + "a</td></tr></table>", "a"},
        {"cells without their end", TableBuilder(1).Column(1, 2).Cell(0, a).NoEnd(),
         kTable + "<tr><td><td width=\"3\">" + kArial + "a</td></tr></table>", "a"},
    };
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.Name);
        FakeHost host;
        EXPECT_EQ(Table(host, c.Record, false), c.Html);
        EXPECT_EQ(Table(host, c.Record, true), c.Plain);
    }
}

// Kinds 1 and 3 add gap and column as they are. Kinds 0 and 2 scale both by the minimum width, but
// only if it is above zero; with 0 or -32768 they add up like the others, 3 + 4 = 7.
TEST(WinHelpRender, ColumnWidths) {
    struct Width {
        std::uint8_t Kind;
        std::int16_t Minimum, Gap, Column;
        std::int32_t Expected;
    };
    // With a minimum of 400 a column of 16383 becomes 202 and a gap of 810 becomes 10. The product
    // 16383 * 400 = 6553200 does not fit in 16 bits, so the calculation needs a wider type.
    for (const Width& w : std::vector<Width>{{1, -1, 10, 100, 110},
                                             {3, -1, 0, 200, 200},
                                             {0, 400, 0, 16383, 202},
                                             {2, 400, 810, 16383, 10 + 202},
                                             {0, 0, 3, 4, 7},
                                             {0, -32768, 3, 4, 7},
                                             {2, 1, 32767, 100, 1}}) {
        // The cast makes the kind print as a number; a std::uint8_t would be streamed as a
        // character.
        SCOPED_TRACE(testing::Message() << int(w.Kind) << " " << w.Minimum << " " << w.Gap << " " << w.Column);
        EXPECT_EQ(kv::TkvWinHelpRecordRenderer::ColumnWidth(w.Kind, w.Minimum, w.Gap, w.Column), w.Expected);
    }
}

// Nothing is compared here, since damaged input has no defined output. The test fails if rendering
// crashes or throws; a read outside the data that does neither shows up only in a build with a
// memory checker.
TEST(WinHelpRender, DamagedRecordsNeverReadOutside) {
    // Holds attributes, font changes, all three forms of hotspot, a picture and a tab, so that
    // random damage can hit many different branches.
    const ParagraphBuilder rich = ParagraphBuilder()
                                      .Centred()
                                      .LeftIndent(12)
                                      .Border(0x0A)
                                      .Tabs({{10, 1}})
                                      .Text("start ")
                                      .Font(1)
                                      .Text("bold")
                                      .ShortHotspot(0xE3, 5)
                                      .Text("jump")
                                      .HotspotEnd()
                                      .LongHotspot(0xEA, 6, 7, 0, "other.hlp", "win")
                                      .Text("far")
                                      .HotspotEnd()
                                      .Macro(0xC8, "Macro()")
                                      .Text("m")
                                      .HotspotEnd()
                                      .Picture(0x86, 2)
                                      .Tab()
                                      .Text("end")
                                      .End();
    const TableBuilder table = TableBuilder(0, 300).Column(2, 3).Column(4, 5).Cell(0, rich).Cell(1, rich);
    // The intact records are built once; each round damages copies of them.
    const std::string data1[2] = {RecordData1(rich.Body(), 10), RecordData1(table.Body(), 10)};
    const std::string data2[2] = {rich.TextData(), table.TextData()};
    // The seed is fixed and the standard defines the sequence of std::mt19937, so a failing round
    // fails again in the next run.
    std::mt19937 random(119);
    for (int round = 0; round < 3000; ++round) {
        const int which = round % 2;
        std::string d1 = data1[which];
        std::string d2 = data2[which];
        // Halving the round first gives paragraphs and tables the same choice. Rounds 0 to 3
        // damage the commands, 4 and 5 the text, and then it repeats, so the text is hit in one
        // round of three.
        std::string& target = (round / 2) % 3 == 2 ? d2 : d1;
        if (round % 5 == 0) {
            // The + 1 allows every length from 0 to the full size, so empty and uncut streams
            // occur as well.
            target.resize(random() % (target.size() + 1));
        } else {
            // Overwrites one to four bytes without changing the length. The check for an empty
            // stream keeps the modulo from dividing by zero.
            for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips)
                if (!target.empty()) target[random() % target.size()] = static_cast<char>(random());
        }
        // Both modes get the same damaged bytes, each with a new host and renderer.
        for (const bool plain : {false, true}) {
            FakeHost host;
            std::string out;
            kv::TkvWinHelpRecordRenderer renderer(host, plain);
            if (which == 0)
                renderer.RenderParagraph(d1, d2, out);
            else
                renderer.RenderTable(d1, d2, out);
        }
    }
}

}  // namespace
