// The topic blocks of WinHelp help files written in every block geometry: records read
// whole across block ends, topic offsets turned into positions, topic headers found
// from anywhere inside their topics, the chain of topics, phrase-coded text, and walks
// over damaged links that end instead of running for ever.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/kvHlpBytes.h"
#include "fixtures/kvHlpEncoders.h"
#include "kvWinHelpSamples.h"
#include "WinHelp/kvWinHelpSystem.h"

namespace {

using kv::ComPtr;
using kv::THlpTopicSet;
using kv::TL_TOPICHDRClass;
using kvtest::OpenedHelp;
namespace hlp = kvtest::hlp;

// The text of every record of a topic's two regions, one after the other.
std::string RegionTexts(TL_TOPICHDRClass& topic) {
    // The paragraph lists are read only after CollectParagraphs has run. The bar after each text
    // keeps record borders visible, so "ab" and "c" give "ab|c|" and cannot pass for "a" and "bc".
    topic.CollectParagraphs();
    std::string texts;
    for (const auto* region : {&topic.NonScrollingParagraphs(), &topic.ScrollingParagraphs()})
        for (const auto& p : *region) texts += std::string(p->GetLinkData2()) + "|";
    return texts;
}

// Built from the definition the help file was written from, in the same region order and with the
// same bars as RegionTexts, so the two strings can be compared directly. A change to the order or
// the separator in one has to be made in the other.
std::string ExpectedTexts(const hlp::TopicDef& topic) {
    std::string texts;
    for (const auto* region : {&topic.NonScrolling, &topic.Scrolling})
        for (const auto& p : *region) texts += p.Text + "|";
    return texts;
}

// Minor 15 gives 2048 for both sizes and no packing, even with flag 4 set. The later minors decode
// to 16384 bytes; there flag 8 means packed blocks of 2048, flag 4 packed blocks of 4096, and
// flags 0 and 2 unpacked blocks of 4096.
TEST(WinHelpTopicSet, GeometryFollowsTheSystemHeader) {
    struct Case {
        std::uint16_t Minor, Flags;
        std::int32_t DecompressSize, BlockSize;
        bool Compressed;
    } cases[] = {
        {15, 0, 2048, 2048, false}, {15, 4, 2048, 2048, false},   {33, 8, 16384, 2048, true},
        {33, 4, 16384, 4096, true}, {33, 0, 16384, 4096, false}, {21, 2, 16384, 4096, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Minor << "/" << c.Flags);
        hlp::HelpFileDef def;
        def.System.Minor = c.Minor;
        def.System.Flags = c.Flags;
        def.Topics = {hlp::SimpleTopic("Only", "only", {"text"})};
        OpenedHelp help(def);
        ASSERT_TRUE(help.opened);
        ComPtr<THlpTopicSet> set = help.reader->GetTopicSetObject();
        EXPECT_EQ(set->DecompressSize(), c.DecompressSize);
        EXPECT_EQ(set->BlockSize(), c.BlockSize);
        EXPECT_EQ(set->Compressed(), c.Compressed);
        // Reading a title back goes through the blocks themselves, so the three values are also
        // tried out on real data.
        EXPECT_EQ(help.TitleOf("only"), "Only");
    }
}

// The tests on this fixture run once for each entry of kSampleGeometries. Expected places come
// from the builder's own record of where it put things, not from the reader under test.
class TopicBlocks : public testing::TestWithParam<kvtest::SampleGeometry> {
protected:
    TopicBlocks() : def(kvtest::SampleHelp(GetParam().Minor, GetParam().Flags)), help(def) {}
    // Opening is asserted here and not in the constructor because ASSERT macros return from the
    // function they stand in. A fatal failure in SetUp also keeps the test body from running on an
    // unset topic set.
    void SetUp() override {
        ASSERT_TRUE(help.opened);
        set = help.reader->GetTopicSetObject();
    }
    // Bounds are checked by at(): a wrong index throws, and so does a negative one, which the cast
    // turns into a huge number.
    const hlp::TopicPlace& Place(int t) const { return help.set.Built.Topics.Topics.at(static_cast<std::size_t>(t)); }

    // Has to stay above help: members are initialised in declaration order, and help is built from
    // def.
    hlp::HelpFileDef def;
    OpenedHelp help;
    ComPtr<THlpTopicSet> set;
};

INSTANTIATE_TEST_SUITE_P(Geometries, TopicBlocks, testing::ValuesIn(kvtest::kSampleGeometries),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_P(TopicBlocks, TheSampleSpansSeveralBlocksAndRecordsRunOverTheirEnds) {
    const hlp::TopicFile& file = help.set.Built.Topics;
    EXPECT_GE(file.BlockCount, 3);
    // Topic 2's header starts 9 bytes before the end of a block's data.
    const std::int32_t position = Place(2).Position;
    // Positions count from the 12-byte header of block 0, so taking off 12 gives the distance into
    // the decoded data and the remainder gives the offset inside its block. Position 12 itself has
    // offset 0. If the sample texts change length, this check shows that the straddling header has
    // moved.
    const std::int32_t offset = (position - 12) % set->DecompressSize();
    EXPECT_EQ(offset + 9, static_cast<std::int32_t>(file.Geometry.Capacity()));
}

TEST_P(TopicBlocks, RecordsAreReadWholeAcrossBlockEnds) {
    for (std::size_t t = 0; t < def.Topics.size(); ++t) {
        SCOPED_TRACE(t);
        ComPtr<TL_TOPICHDRClass> topic = set->FindTopicHeader(Place(static_cast<int>(t)).Position);
        ASSERT_TRUE(topic);
        EXPECT_EQ(topic->Position(), Place(static_cast<int>(t)).Position);
        // The raw record holds as many bytes as its own link header announces, also where the
        // record goes on in the next block.
        EXPECT_EQ(static_cast<std::int32_t>(topic->RawRecord().size()), topic->LinkHeader().BlockSize);
        EXPECT_EQ(topic->TitleText(), def.Topics[t].Title);
        // The texts are compared after the title, so a header that was joined wrongly shows up
        // before its paragraphs do.
        EXPECT_EQ(RegionTexts(*topic), ExpectedTexts(def.Topics[t]));
    }
    // A read of a whole straddling header answers every byte asked for.
    std::string record(static_cast<std::size_t>(set->FindTopicHeader(Place(2).Position)->LinkHeader().BlockSize), '\0');
    // Topic 2 is the one whose header crosses a block end, so the count is full only if the read
    // goes on into the next block.
    EXPECT_EQ(set->ReadTopicData(Place(2).Position, record), static_cast<std::int32_t>(record.size()));
}

TEST_P(TopicBlocks, TopicOffsetsBecomeThePositionsTheyStandFor) {
    for (std::size_t t = 0; t < def.Topics.size(); ++t) {
        const hlp::TopicPlace& place = Place(static_cast<int>(t));
        EXPECT_EQ(set->OffsetToPosition(place.Offset), place.Position) << t;
        // An offset inside a topic leads into the topic: onto the record itself when a
        // counted record of the same block stands right before it.
        for (std::size_t p = 0; p < place.Scrolling.size(); ++p) {
            // The first record of the region is not held to its exact position, because the
            // topic's own header may be the link before it. It still has to lead back to the right
            // topic, which the lookup below checks.
            const std::int32_t position = set->OffsetToPosition(place.ScrollingOffsets[p]);
            if (p > 0) {
                EXPECT_EQ(position, place.Scrolling[p]) << t << "/" << p;
            }
            ComPtr<TL_TOPICHDRClass> topic = set->FindTopicHeader(position);
            ASSERT_TRUE(topic);
            EXPECT_EQ(topic->Position(), place.Position) << t << "/" << p;
        }
    }
    // The value -1 stands for no topic and passes through unchanged instead of being split into a
    // block and a character count.
    EXPECT_EQ(set->OffsetToPosition(-1), -1);
    // Block 0 with no characters is its first link: the first topic.
    EXPECT_EQ(set->OffsetToPosition(0), 12);
}

TEST_P(TopicBlocks, AnyPositionInsideATopicFindsItsHeader) {
    for (std::size_t t = 0; t < def.Topics.size(); ++t) {
        const hlp::TopicPlace& place = Place(static_cast<int>(t));
        // Both regions are joined into one list, since the way back to the header has to work from
        // either.
        std::vector<std::int32_t> inside = place.NonScrolling;
        inside.insert(inside.end(), place.Scrolling.begin(), place.Scrolling.end());
        for (std::int32_t position : inside) {
            ComPtr<TL_TOPICHDRClass> topic = set->FindTopicHeader(position);
            ASSERT_TRUE(topic) << position;
            EXPECT_EQ(topic->Position(), place.Position);
            // The topic keeps the position it was asked for apart from its own: Position is the
            // header's, AskedPosition the record's.
            EXPECT_EQ(topic->AskedPosition(), position);
        }
    }
}

TEST_P(TopicBlocks, TheTopicChainRunsInFileOrderAndEnds) {
    std::vector<std::int32_t> chain;
    // The limit of 100 turns a chain that runs in a circle into a failed comparison instead of a
    // test that hangs. It has to stay above the number of sample topics.
    for (std::int32_t p = 12; p != -1 && chain.size() < 100; p = set->NextTopicPosition(p)) chain.push_back(p);
    std::vector<std::int32_t> expected;
    for (std::size_t t = 0; t < def.Topics.size(); ++t) expected.push_back(Place(static_cast<int>(t)).Position);
    EXPECT_EQ(chain, expected);
    EXPECT_EQ(set->NextTopicPosition(-1), -1);
}

TEST_P(TopicBlocks, PositionsBeyondTheLastBlockGiveNothingEveryTime) {
    // At least one whole block past the end. With three blocks of 2048 this is 4 * 2048 + 12 =
    // 8204, which falls in block 4 while the last one is block 2.
    const std::int32_t beyond = (set->BlockCount() + 1) * set->DecompressSize() + 12;
    // The second pass asks the same questions again, so state left behind by a failed block read
    // would show as a different answer.
    for (int pass = 0; pass < 2; ++pass) {
        // 21 bytes is the size of one link header: five 32-bit fields and a type byte.
        char bytes[21];
        EXPECT_EQ(set->ReadTopicData(beyond, bytes), 0);
        kv::TTopicLinkHeader link;
        kv::TTopicHeaderRecord header;
        EXPECT_FALSE(set->ReadTopicHeader(beyond, link, header));
        EXPECT_FALSE(set->FindTopicHeader(beyond));
        EXPECT_EQ(set->NextTopicPosition(beyond), -1);
        EXPECT_FALSE(set->GetTopicAtPosition(beyond, ""));
        // A name made of TPOS_ and a number asks for a position directly, so the same refusal is
        // checked through the reader's lookup by name.
        EXPECT_EQ(help.TitleOf("TPOS_" + std::to_string(beyond)), "(none)");
    }
    // Positions below the first link are not positions of links.
    EXPECT_FALSE(set->FindTopicHeader(5));
    EXPECT_FALSE(set->FindTopicHeader(-7));
}

TEST_P(TopicBlocks, TheBrowseSequenceIsFollowedToBothEnds) {
    // Takes a topic by position, but the browse calls answer with topic offsets. That is why the
    // results are compared with Offset and not with Position.
    auto browse = [&](int t) {
        ComPtr<kv::IkvTopic> topic = set->GetTopicAtPosition(Place(t).Position, "");
        return ComPtr<kv::IkvTopic>(topic).as<kv::IHlpBrowseSequence>();
    };
    // The sequence runs over topics 0, 2 and 3. Topic 1 stands outside it and answers -1 for both
    // ends, just as topic 0 answers -1 for a previous topic.
    EXPECT_EQ(browse(0)->GetNextBrowseTopic(), Place(2).Offset);
    EXPECT_EQ(browse(0)->GetPreviousBrowseTopic(), -1);
    EXPECT_EQ(browse(0)->GetLastBrowseTopic(), Place(3).Offset);
    EXPECT_EQ(browse(3)->GetFirstBrowseTopic(), Place(0).Offset);
    EXPECT_EQ(browse(2)->GetFirstBrowseTopic(), Place(0).Offset);
    EXPECT_EQ(browse(2)->GetLastBrowseTopic(), Place(3).Offset);
    EXPECT_EQ(browse(1)->GetLastBrowseTopic(), -1);
    EXPECT_EQ(browse(1)->GetFirstBrowseTopic(), -1);
}

TEST_P(TopicBlocks, SearchTopicsReportsTopicsHoldingEveryWord) {
    std::vector<std::string> found;
    auto onFound = [&](const kv::AnsiString& title, std::int32_t, const kv::WideString&) { found.push_back(title); };
    int visited = 0;
    // Both words have to occur in the same topic. The last callback counts visited topics, found
    // or not, and the result is true because the walk reached its end.
    EXPECT_TRUE(set->SearchTopics(u"Reference band", {}, onFound, [&] { ++visited; }));
    EXPECT_EQ(found, std::vector<std::string>{"Reference"});
    EXPECT_EQ(visited, static_cast<int>(def.Topics.size()));

    found.clear();
    // Only titles are looked at here, and without regard to case, so "topic" meets "Last Topic".
    // An empty visit callback is accepted.
    EXPECT_TRUE(set->SearchTopics(u"topic", {.CaseSensitive = false, .IncludeUntitled = false, .TitlesOnly = true},
                                  onFound, {}));
    EXPECT_EQ(found, std::vector<std::string>{"Last Topic"});

    found.clear();
    EXPECT_TRUE(set->SearchTopics(u"BAND", {.CaseSensitive = true}, onFound, {}));
    EXPECT_TRUE(found.empty());

    // Stopped from inside, the walk ends after the topic it visits.
    found.clear();
    visited = 0;
    auto stop = [&](const kv::AnsiString& title, std::int32_t, const kv::WideString&) {
        found.push_back(title);
        // The stop is asked for from inside the found callback, while SearchTopics is still
        // running.
        set->StopSearch();
    };
    // A stopped search answers false. The visit callback still runs for the topic that caused the
    // stop, hence one visit and one find.
    EXPECT_FALSE(set->SearchTopics(u"Introduction", {.TitlesOnly = true}, stop, [&] { ++visited; }));
    EXPECT_EQ(found.size(), 1u);
    EXPECT_EQ(visited, 1);
}

// --- phrase-coded text --------------------------------------------------------------------

TEST(WinHelpTopicText, PhraseCodedTitlesAndTextExpandInBothCodes) {
    const std::vector<std::string> phrases{"the help", "window", "topic", "of the", "search page"};
    for (hlp::PhraseCode code : {hlp::PhraseCode::Phrases, hlp::PhraseCode::PhraseIndex}) {
        // Flag 0 leaves the blocks unpacked and flag 4 packs them, so phrase codes are expanded
        // both directly and after a block has been unpacked.
        for (std::uint16_t flags : {0, 4}) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(code) << "/" << flags);
            hlp::HelpFileDef def;
            def.System.Flags = flags;
            def.Code = code;
            def.Phrases = phrases;
            // The two blanks after "search page" test a blank that belongs to a phrase code next
            // to one that stands in the text.
            def.Topics = {hlp::SimpleTopic("the help window", "a", {"a topic of the search page  of the window"}),
                          hlp::SimpleTopic("search page topic", "b", {std::string("zero\0\0bytes", 11), "plain"})};
            // Built a second time from the same definition to learn where the topics lie. Any
            // change to def has to come before both builds.
            const hlp::BuiltHelpFile built = hlp::BuildHelpFile(def);
            OpenedHelp help(def);
            ASSERT_TRUE(help.opened);
            ComPtr<THlpTopicSet> set = help.reader->GetTopicSetObject();
            for (int t = 0; t < 2; ++t) {
                ComPtr<TL_TOPICHDRClass> topic = set->FindTopicHeader(built.Position(t));
                ASSERT_TRUE(topic);
                // The bytes left after the first data part must be fewer than the expanded length.
                // This proves that the builder did use phrase codes; without it the test could
                // pass on plain text.
                EXPECT_LT(topic->RawRecord().size() - topic->LinkHeader().DataLen1,
                          static_cast<std::size_t>(topic->LinkHeader().DataLen2));
                EXPECT_EQ(topic->TitleText(), def.Topics[static_cast<std::size_t>(t)].Title);
                EXPECT_EQ(RegionTexts(*topic), ExpectedTexts(def.Topics[static_cast<std::size_t>(t)]));
            }
        }
    }
}

// Stored LinkData2 bytes given by hand, expanded with each table.
std::string ExpandStored(hlp::PhraseCode Code, const std::string& Stored, std::int32_t Expanded) {
    hlp::HelpFileDef def;
    def.System.Flags = 0;
    def.Code = Code;
    def.Phrases = {"p0", "p1", "p2", "p3", "p4"};
    def.Topics = {hlp::SimpleTopic("T", "t", {std::string(static_cast<std::size_t>(Expanded), 'x')})};
    // Replaces what the builder would have encoded. The row of x characters is only a filler of
    // the claimed length.
    def.Topics[0].Scrolling[0].Damage.StoredData2 = Stored;
    def.Topics[0].Scrolling[0].Damage.DataLen2 = Expanded;
    OpenedHelp help(def);
    ComPtr<TL_TOPICHDRClass> topic = help.reader->GetTopicSetObject()->FindTopicHeader(12);
    topic->CollectParagraphs();
    // Returned as a string of its own, because the file and the topic end with this function.
    return std::string(topic->ScrollingParagraphs().at(0)->GetLinkData2());
}

// In the second table the low bits choose the kind and the high bits the count less one. 0x0B is 1
// * 8 + 3, so 2 bytes are copied; 0x17 is 1 * 16 + 7, so 2 blanks; 0x1B is 3 * 8 + 3, which asks
// for 4 bytes where 2 are left. An even byte is twice the phrase number. Expanded is an upper
// limit: "ap3" has 3 characters where 4 are claimed, and that is no error.
TEST(WinHelpTopicText, TheCodesOfBothTables) {
    struct Case {
        hlp::PhraseCode Code;
        std::string Stored;
        std::int32_t Expanded;
        std::string Text;
    } cases[] = {
        // |Phrases: 1, 7 is i = 7: phrase 3 and a blank; 1, 6 phrase 3 alone.
        {hlp::PhraseCode::Phrases, std::string("\x01\x07", 2) + "x", 4, "p3 x"},
        {hlp::PhraseCode::Phrases, std::string("a\x01\x06", 3), 4, "ap3"},
        // |PhrIndex: 0x0B copies the next two bytes; 0x06 is phrase 3; 0x17 two blanks;
        // 0x1F two NUL bytes.
        {hlp::PhraseCode::PhraseIndex, "\x0B" "ab" "\x06", 5, "abp3"},
        {hlp::PhraseCode::PhraseIndex, "\x17\x1F\x03" "c", 5, std::string("  \0\0c", 5)},
        // Stored bytes that end inside a code stop the expansion there.
        {hlp::PhraseCode::Phrases, "a\x01", 4, "a"},
        {hlp::PhraseCode::PhraseIndex, "\x1B" "ab", 6, "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(ExpandStored(c.Code, c.Stored, c.Expanded), c.Text);
    }
}

TEST(WinHelpTopicText, AnExpansionBeyondItsSizeIsRefused) {
    EXPECT_THROW(
        {
            try {
                // Each pair gives "p3 " with its blank, so the whole is 6 characters against a
                // claimed length of 5.
                ExpandStored(hlp::PhraseCode::Phrases, std::string("\x01\x07\x01\x07", 4), 5);
            } catch (const kv::Exception& e) {
                EXPECT_STREQ(e.what(), "Error: Parse Phrase buffer!");
                // Thrown on after the message is compared, because the surrounding EXPECT_THROW
                // has to see the exception too.
                throw;
            }
        },
        kv::Exception);
    // A phrase number outside the table.
    EXPECT_THROW(ExpandStored(hlp::PhraseCode::PhraseIndex, "\x7E", 4), kv::Exception);
}

TEST(WinHelpTopicText, StoredBytesWithoutAPhraseTableAreAllThereIs) {
    hlp::HelpFileDef def;
    def.Topics = {hlp::SimpleTopic("T", "t", {"0123456789"})};
    // Five bytes are stored in place of a ten-character text. With no phrase table to expand them,
    // the result is these five, neither padded nor refused.
    def.Topics[0].Scrolling[0].Damage.StoredData2 = "01234";
    OpenedHelp help(def);
    ComPtr<TL_TOPICHDRClass> topic = help.reader->GetTopicSetObject()->FindTopicHeader(12);
    topic->CollectParagraphs();
    EXPECT_EQ(topic->ScrollingParagraphs().at(0)->GetLinkData2(), "01234");
}

// --- damaged chains -----------------------------------------------------------------------

hlp::HelpFileDef ThreeTopics() {
    hlp::HelpFileDef def;
    def.System.Flags = 0;
    def.Topics = {hlp::SimpleTopic("One", "one", {"first text", "more"}), hlp::SimpleTopic("Two", "two", {"second"}),
                  hlp::SimpleTopic("Three", "three", {"third"})};
    return def;
}

TEST(WinHelpTopicChains, LinksThatPointBackEndTheWalks) {
    // Supplies the positions that the damaged links point to. They stay valid in the damaged files
    // because the cases overwrite link values and leave the texts alone.
    const hlp::BuiltHelpFile plain = hlp::BuildHelpFile(ThreeTopics());
    const hlp::TopicPlace& one = plain.Topics.Topics[0];
    const hlp::TopicPlace& two = plain.Topics.Topics[1];

    struct Case {
        const char* Name;
        // A plain function pointer, so the cases cannot capture anything; the undamaged build is
        // handed in as the second argument instead.
        void (*Damage)(hlp::HelpFileDef&, const hlp::BuiltHelpFile&);
    } cases[] = {
        {"next link to itself",
         [](hlp::HelpFileDef& d, const hlp::BuiltHelpFile& b) {
             d.Topics[0].Scrolling[0].Damage.NextBlock = b.Topics.Topics[0].Scrolling[0];
         }},
        {"next link back to the header",
         [](hlp::HelpFileDef& d, const hlp::BuiltHelpFile& b) {
             d.Topics[0].Scrolling[1].Damage.NextBlock = b.Topics.Topics[0].Position;
         }},
        {"previous link forward",
         [](hlp::HelpFileDef& d, const hlp::BuiltHelpFile& b) {
             // The damaged link is the one followed backwards, which matters when the header is
             // looked for from the second paragraph.
             d.Topics[0].Scrolling[1].Damage.PrevBlock = b.Topics.Topics[1].Position;
         }},
        {"next topic to itself",
         [](hlp::HelpFileDef& d, const hlp::BuiltHelpFile& b) { d.Topics[1].NextTopic = b.Topics.Topics[1].Position; }},
        {"next topic back", [](hlp::HelpFileDef& d, const hlp::BuiltHelpFile&) { d.Topics[1].NextTopic = 12; }},
        {"next link outside the file",
         [](hlp::HelpFileDef& d, const hlp::BuiltHelpFile&) { d.Topics[0].Scrolling[0].Damage.NextBlock = 0x7FFFFFF0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        hlp::HelpFileDef def = ThreeTopics();
        c.Damage(def, plain);
        OpenedHelp help(def);
        ComPtr<THlpTopicSet> set = help.reader->GetTopicSetObject();
        // Each walk ends; what it answers is whatever the chain still gives.
        int steps = 0;
        // Three topics need at most three steps in a sound chain, so reaching 10 means the walk is
        // going round.
        for (std::int32_t p = 12; p != -1 && steps < 10; p = set->NextTopicPosition(p)) ++steps;
        EXPECT_LT(steps, 10);
        // Starts at the second paragraph, so the search has to use the previous links. Finding no
        // topic is an accepted answer here, and the texts are read only to make the walk happen.
        if (ComPtr<TL_TOPICHDRClass> t = set->FindTopicHeader(one.Scrolling[1])) RegionTexts(*t);
        // Converting an offset may fail with an exception on a broken chain. Either outcome will
        // do, as long as the call comes back. The extra 1000 characters push the count past the
        // paragraphs of the first topic.
        try {
            set->OffsetToPosition(two.Offset);
            set->OffsetToPosition(one.ScrollingOffsets[1] + 1000);
        } catch (const kv::Exception&) {
        }
        // The same chain is walked once more through the reader's own iteration, which has to
        // start from the beginning.
        help.reader->Reset();
        kv::AnsiString text, link;
        kv::WideString title;
        steps = 0;
        while (help.reader->Next(text, title, link) && steps < 10) ++steps;
        EXPECT_LT(steps, 10);
    }
}

TEST(WinHelpTopicChains, ABrowseSequenceInACircleAnswersNone) {
    hlp::HelpFileDef def = ThreeTopics();
    def.Topics[0].BrowseForward = 1;
    def.Topics[1].BrowseForward = 2;
    // Closes the circle 0, 1, 2, 0, so going forward from topic "one" meets no end.
    def.Topics[2].BrowseForward = 0;
    // Topic 2 names itself as its previous topic, the shortest possible circle, for the walk to
    // the first topic.
    def.Topics[2].BrowseBack = 2;
    OpenedHelp help(def);
    ComPtr<kv::IHlpBrowseSequence> browse = help.Topic("one").as<kv::IHlpBrowseSequence>();
    ASSERT_TRUE(browse);
    EXPECT_EQ(browse->GetLastBrowseTopic(), -1);
    EXPECT_EQ(help.Topic("three").as<kv::IHlpBrowseSequence>()->GetFirstBrowseTopic(), -1);
    // A forward link to a topic offset that holds no topic header.
    hlp::HelpFileDef broken = ThreeTopics();
    broken.Topics[0].BrowseForwardOffset = 0x7FFF0000;
    OpenedHelp other(broken);
    EXPECT_EQ(other.Topic("one").as<kv::IHlpBrowseSequence>()->GetLastBrowseTopic(), -1);
}

TEST(WinHelpTopicChains, ALinkThatCannotBeReadWhileAnOffsetIsConverted) {
    hlp::HelpFileDef def = ThreeTopics();
    const hlp::BuiltHelpFile built = hlp::BuildHelpFile(def);
    // The block header's first link points past the data: the offset cannot be met.
    std::string bytes = hlp::Patched(built.Bytes, built.TopicStart + 4, hlp::LE32(3000));
    kvtest::TempDir dir;
    ComPtr<kv::TkvWinHelpParser> reader = kv::MakeCom<kv::TkvWinHelpParser>();
    // Opening still succeeds, since the damage comes to light only when an offset is converted.
    ASSERT_TRUE(reader->Open(kv::Utf8ToWide(dir.Write("damaged.hlp", bytes).string()), u"d"));
    try {
        reader->GetTopicSetObject()->OffsetToPosition(built.Offset(2));
        ADD_FAILURE() << "no error";
    } catch (const kv::Exception& e) {
        EXPECT_STREQ(e.what(), "Error: Internal error 0039");
    }
}

TEST(WinHelpTopicChains, AnOldTopicHeaderHasNoTitleAndNoRegions) {
    hlp::HelpFileDef def = ThreeTopics();
    def.Topics[1].OldHeader = true;
    // A macro is given so that the empty answer below says something about the old header and not
    // about a topic without macros.
    def.Topics[1].Macros = {"M()"};
    OpenedHelp help(def);
    ComPtr<kv::IkvTopic> topic = help.Topic("two");
    ASSERT_TRUE(topic);
    // The interface does not offer Kind or CollectParagraphs here, so the test goes down to the
    // class behind it.
    auto* header = dynamic_cast<TL_TOPICHDRClass*>(topic.get());
    EXPECT_EQ(header->Kind(), 0);
    EXPECT_EQ(topic->GetTitle(), u"");
    EXPECT_EQ(topic->GetEntryMacros(), "");
    try {
        header->CollectParagraphs();
        ADD_FAILURE() << "no error";
    } catch (const kv::Exception& e) {
        EXPECT_STREQ(e.what(), "Error : Internal error 0040");
    }
    // The old header in the middle does not keep the topic after it from being found.
    EXPECT_EQ(help.TitleOf("three"), "Three");
}

TEST(WinHelpTopicChains, AHelpFileWithoutTopics) {
    hlp::HelpFileDef def = ThreeTopics();
    def.Omit = {"|TOPIC"};
    OpenedHelp help(def);
    ASSERT_TRUE(help.opened);
    try {
        // The file opens without its topic data; the error comes with the first request for a
        // topic.
        help.Topic("one");
        ADD_FAILURE() << "no error";
    } catch (const kv::Exception& e) {
        EXPECT_STREQ(e.what(), "Error : Internal error 0036");
    }
}

TEST(WinHelpTopicChains, ABlockThatDecodesToMoreThanItsSizeIsCut) {
    // One packed block whose data decodes to 20000 bytes: the first link, then "A"s.
    hlp::ByteWriter link;
    // The link header takes 5 * 4 + 1 = 21 bytes and the seven fields after it 28, together the 49
    // written as the record's size and as the length of its first data part.
    link.I32(49).I32(0).I32(-1).I32(-1).I32(49).U8(2);
    link.I32(0).I32(-1).I32(-1).I32(0).I32(-1).I32(-1).I32(-1);
    std::string decoded = link.Take();
    // 20000 is 3616 more than the 16384 bytes a packed block may decode to.
    decoded.resize(20000, 'A');
    hlp::ByteWriter topic;
    // The three fields are the 12-byte block header, and the 12 in the middle points to the link
    // right behind it.
    topic.I32(-1).I32(12).I32(-1).Bytes(hlp::EncodeLz77(decoded));
    hlp::HelpFileDef def;
    def.System.Flags = 4;
    // The builder's own topic file is left out so that the handmade one can take its name.
    def.Omit = {"|TOPIC"};
    def.ExtraFiles = {{"|TOPIC", topic.Take()}};
    OpenedHelp help(def);
    ComPtr<THlpTopicSet> set = help.reader->GetTopicSetObject();
    char bytes[16];
    // The read starts 4 bytes before the end of the block's 16384 and asks for 16. It gets 4, so
    // the surplus decoded bytes are not handed out.
    EXPECT_EQ(set->ReadTopicData(12 + 16384 - 4, bytes), 4);
    EXPECT_EQ(std::string(bytes, 4), "AAAA");
    // Cutting the end leaves the start of the block usable: the topic header at 12 is still found.
    EXPECT_TRUE(set->FindTopicHeader(12));
}

}  // namespace
