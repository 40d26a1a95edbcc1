// Date and time values of the tables: the packet form in which tables hold and exchange
// them, and text forms given by patterns.
//
// Packet form: a date as "yyyymmdd", a time as "hh:nn:ss:zzzz" (milliseconds in four
// digits), a date-time as date, "T", time ("20240131T08:05:09:0000").
//
// Patterns: "yyyy" and "yy" year, "m"/"mm" month, "d"/"dd" day, "h"/"hh" hour,
// "n"/"nn" minute ("m"/"mm" right after an hour also mean minutes), "s"/"ss" second,
// "z"/"zzz" millisecond; text in double or single quotes and every other character
// stand for themselves. The default forms, used wherever a pattern is empty or
// "Default Format", are fixed here, whatever the machine's locale says:
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv {

inline constexpr std::string_view kvDefaultDateFormat = "yyyy-mm-dd";
inline constexpr std::string_view kvDefaultTimeFormat = "hh:nn:ss";
inline constexpr std::string_view kvDefaultDateTimeFormat = "yyyy-mm-dd hh:nn:ss";

struct TkvDateTime {
    int Year = 0, Month = 0, Day = 0;  // all 0 for a time of day alone
    int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
    bool operator==(const TkvDateTime&) const = default;

    // The local time now, to the millisecond.
    static TkvDateTime Now();
};

enum class TkvDateTimePart { Date, Time, DateTime };

// The value in packet form: the date, the time or both.
std::string PacketDateTimeText(const TkvDateTime& value, TkvDateTimePart part);
// Reads a value in packet form: the text before "T" is the date (four digits of year,
// two of month, two of day, a non-digit between them skipped), the text after it the
// time (two digits each of hours, minutes and seconds, up to four of milliseconds,
// non-digits between them skipped, missing parts 0). A text without "T" is a time when
// it holds ":", else a date. Nothing for text that is not a valid value.
std::optional<TkvDateTime> ParsePacketDateTime(std::string_view text);

// The pattern to use for a part: the pattern itself, or the default form of the part
// when it is empty or "Default Format".
std::string_view EffectiveDateTimePattern(std::string_view pattern, TkvDateTimePart part);
std::string FormatDateTimeText(std::string_view pattern, const TkvDateTime& value);
// Reads text written with the pattern; blanks in the pattern match any run of blanks.
// With AllowTime, a time in the default time form (milliseconds after "." or ":"
// allowed) may follow after blanks. Nothing when the text does not match or the value
// is not a valid date or time.
std::optional<TkvDateTime> ParseDateTimeText(std::string_view text, std::string_view pattern, bool allowTime = false);

}  // namespace kv
