#include <gtest/gtest.h>

#include "Data/kvDateTime.h"

namespace {

using kv::TkvDateTime;
using kv::TkvDateTimePart;

TEST(DateTime, PacketFormIsWrittenFixedAndReadWithSeparatorsAndMissingPartsTolerated) {
    const TkvDateTime value{2024, 1, 31, 8, 5, 9, 42};
    EXPECT_EQ(kv::PacketDateTimeText(value, TkvDateTimePart::Date), "20240131");
    EXPECT_EQ(kv::PacketDateTimeText(value, TkvDateTimePart::Time), "08:05:09:0042");
    EXPECT_EQ(kv::PacketDateTimeText(value, TkvDateTimePart::DateTime), "20240131T08:05:09:0042");

    struct Case {
        const char* text;
        std::optional<TkvDateTime> value;
    } cases[] = {
        {"20240131T08:05:09:0042", value},
        {"2024-01-31T08:05:09.042", value},
        {"20240131", TkvDateTime{2024, 1, 31}},
        {"20240131T08", TkvDateTime{2024, 1, 31, 8}},
        {"08:05", TkvDateTime{0, 0, 0, 8, 5}},
        {"20240229", TkvDateTime{2024, 2, 29}},
        {"20230229", std::nullopt},
        {"20241301", std::nullopt},
        {"20240131T25:00:00", std::nullopt},
        {"2024013", std::nullopt},
        {"", std::nullopt},
        {"T", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::ParsePacketDateTime(c.text), c.value) << c.text;
}

TEST(DateTime, PatternsFormatAndParseTheirOwnText) {
    const TkvDateTime value{2024, 3, 7, 14, 5, 9, 250};
    struct Case {
        const char* pattern;
        const char* text;
        bool parses;  // reading the text back gives the value (to what the pattern holds)
    } cases[] = {
        {"yyyy-mm-dd hh:nn:ss", "2024-03-07 14:05:09", true},
        {"dd.mm.yyyy", "07.03.2024", true},
        {"d/m/yy", "7/3/24", true},
        {"hh:mm", "14:05", true},  // "mm" after an hour is the minute
        {"yyyy'T'hh", "2024T14", false},
        {"\"day\" d", "day 7", false},
        {"hh:nn:ss.zzz", "14:05:09.250", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(kv::FormatDateTimeText(c.pattern, value), c.text);
        auto back = kv::ParseDateTimeText(c.text, c.pattern);
        if (c.parses) {
            ASSERT_TRUE(back);
            EXPECT_EQ(kv::FormatDateTimeText(c.pattern, *back), c.text);
        }
    }
    EXPECT_EQ(kv::EffectiveDateTimePattern("", TkvDateTimePart::Date), "yyyy-mm-dd");
    EXPECT_EQ(kv::EffectiveDateTimePattern("Default Format", TkvDateTimePart::Time), "hh:nn:ss");
    EXPECT_EQ(kv::EffectiveDateTimePattern("", TkvDateTimePart::DateTime), "yyyy-mm-dd hh:nn:ss");
    EXPECT_EQ(kv::EffectiveDateTimePattern("dd.mm.yyyy", TkvDateTimePart::Date), "dd.mm.yyyy");

    // A date pattern may be followed by a time in the default form.
    EXPECT_EQ(kv::ParseDateTimeText("07.03.2024  14:05:09.250", "dd.mm.yyyy", true), value);
    EXPECT_EQ(kv::ParseDateTimeText("07.03.2024 14:05:09", "dd.mm.yyyy"), std::nullopt);
    for (const char* bad : {"", "31.02.2024", "07-03-2024", "07.03.2024x", "aa.bb.cccc"})
        EXPECT_EQ(kv::ParseDateTimeText(bad, "dd.mm.yyyy", true), std::nullopt) << bad;
    EXPECT_EQ(kv::ParseDateTimeText("24:00:00", "hh:nn:ss"), std::nullopt);
    EXPECT_EQ(kv::ParseDateTimeText("23:59:59", "hh:nn:ss"), (TkvDateTime{0, 0, 0, 23, 59, 59}));
}

}  // namespace
