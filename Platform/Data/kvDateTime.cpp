#include "Data/kvDateTime.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

namespace kv {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

bool ValidDate(const TkvDateTime& v) {
    return v.Year >= 1 && v.Year <= 9999 && v.Month >= 1 && v.Month <= 12 && v.Day >= 1 &&
           v.Day <= DaysInMonth(v.Year, v.Month);
}

bool ValidTime(const TkvDateTime& v) {
    return v.Hour >= 0 && v.Hour <= 23 && v.Minute >= 0 && v.Minute <= 59 && v.Second >= 0 && v.Second <= 59 &&
           v.Millisecond >= 0 && v.Millisecond <= 999;
}

bool NoDate(const TkvDateTime& v) { return v.Year == 0 && v.Month == 0 && v.Day == 0; }

std::string Digits(int value, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*d", width, value);
    return buf;
}

// Reads up to Max digits (at least one) at Pos into Value.
bool ReadNumber(std::string_view text, std::size_t& pos, int max, int& value) {
    std::size_t start = pos;
    value = 0;
    while (pos < text.size() && pos - start < static_cast<std::size_t>(max) && IsDigit(text[pos]))
        value = value * 10 + (text[pos++] - '0');
    return pos > start;
}

// ---------------------------------------------------------------------------------------
// Patterns

enum class TTokenKind { Literal, Year, Month, Day, Hour, Minute, Second, Millisecond };

struct TToken {
    TTokenKind Kind;
    int Width;  // digits written (the least; 1 means no padding); for a year 2 or 4
    std::string Text;
};

std::vector<TToken> Tokens(std::string_view pattern) {
    std::vector<TToken> tokens;
    bool afterHour = false;
    for (std::size_t i = 0; i < pattern.size();) {
        char c = pattern[i];
        if (c == '"' || c == '\'') {
            std::size_t close = pattern.find(c, i + 1);
            if (close == std::string_view::npos) close = pattern.size();
            tokens.push_back({TTokenKind::Literal, 0, std::string(pattern.substr(i + 1, close - i - 1))});
            i = close + 1;
            continue;
        }
        char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t run = 1;
        while (i + run < pattern.size() && std::tolower(static_cast<unsigned char>(pattern[i + run])) == lower) ++run;
        int width = run >= 2 ? 2 : 1;
        TTokenKind kind = TTokenKind::Literal;
        switch (lower) {
            case 'y': kind = TTokenKind::Year; width = run >= 3 ? 4 : 2; break;
            case 'm': kind = afterHour ? TTokenKind::Minute : TTokenKind::Month; break;
            case 'd': kind = TTokenKind::Day; break;
            case 'h': kind = TTokenKind::Hour; break;
            case 'n': kind = TTokenKind::Minute; break;
            case 's': kind = TTokenKind::Second; break;
            case 'z': kind = TTokenKind::Millisecond; width = run >= 2 ? 3 : 1; break;
            default: break;
        }
        if (kind == TTokenKind::Literal) {
            tokens.push_back({kind, 0, std::string(1, c)});
            ++i;
            continue;
        }
        if (kind != TTokenKind::Minute && kind != TTokenKind::Second) afterHour = kind == TTokenKind::Hour;
        tokens.push_back({kind, width, {}});
        i += run;
    }
    return tokens;
}

int* Slot(TkvDateTime& value, TTokenKind kind) {
    switch (kind) {
        case TTokenKind::Year: return &value.Year;
        case TTokenKind::Month: return &value.Month;
        case TTokenKind::Day: return &value.Day;
        case TTokenKind::Hour: return &value.Hour;
        case TTokenKind::Minute: return &value.Minute;
        case TTokenKind::Second: return &value.Second;
        case TTokenKind::Millisecond: return &value.Millisecond;
        case TTokenKind::Literal: break;
    }
    return nullptr;
}

// Reads the text from Pos along the tokens; marks which of date and time it held.
bool ParseTokens(std::string_view text, std::size_t& pos, const std::vector<TToken>& tokens, TkvDateTime& value,
                 bool& hasDate, bool& hasTime) {
    for (const TToken& token : tokens) {
        if (token.Kind == TTokenKind::Literal) {
            for (char c : token.Text) {
                if (IsBlank(c)) {
                    while (pos < text.size() && IsBlank(text[pos])) ++pos;
                } else if (pos < text.size() && text[pos] == c) {
                    ++pos;
                } else {
                    return false;
                }
            }
            continue;
        }
        int max = token.Kind == TTokenKind::Year ? token.Width : token.Kind == TTokenKind::Millisecond ? 3 : 2;
        int number = 0;
        if (!ReadNumber(text, pos, max, number)) return false;
        if (token.Kind == TTokenKind::Year && token.Width == 2) number += number < 50 ? 2000 : 1900;
        *Slot(value, token.Kind) = number;
        bool isDate = token.Kind == TTokenKind::Year || token.Kind == TTokenKind::Month || token.Kind == TTokenKind::Day;
        (isDate ? hasDate : hasTime) = true;
    }
    return true;
}

}  // namespace

TkvDateTime TkvDateTime::Now() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
            local.tm_min,         local.tm_sec,     static_cast<int>(ms)};
}

std::string PacketDateTimeText(const TkvDateTime& value, TkvDateTimePart part) {
    std::string date = Digits(value.Year, 4) + Digits(value.Month, 2) + Digits(value.Day, 2);
    std::string time = Digits(value.Hour, 2) + ":" + Digits(value.Minute, 2) + ":" + Digits(value.Second, 2) + ":" +
                       Digits(value.Millisecond, 4);
    switch (part) {
        case TkvDateTimePart::Date: return date;
        case TkvDateTimePart::Time: return time;
        case TkvDateTimePart::DateTime: break;
    }
    return date + "T" + time;
}

std::optional<TkvDateTime> ParsePacketDateTime(std::string_view text) {
    std::string_view date = text, time;
    if (auto t = text.find('T'); t != std::string_view::npos) {
        date = text.substr(0, t);
        time = text.substr(t + 1);
    } else if (text.find(':') != std::string_view::npos) {
        date = {};
        time = text;
    }
    TkvDateTime value;
    // Reads the numbers of one part, a non-digit between two of them skipped.
    auto readPart = [&value](std::string_view part, std::initializer_list<std::pair<int*, int>> fields, bool allRequired) {
        std::size_t pos = 0;
        bool first = true;
        for (auto [slot, width] : fields) {
            if (!first && pos < part.size() && !IsDigit(part[pos])) ++pos;
            first = false;
            if (pos >= part.size()) return !allRequired;
            std::size_t start = pos;
            // Every number has its full width but the milliseconds, which may be shorter.
            if (!ReadNumber(part, pos, width, *slot) || (slot != &value.Millisecond && pos - start != static_cast<std::size_t>(width)))
                return false;
        }
        return pos == part.size();
    };
    if (!date.empty() && !readPart(date, {{&value.Year, 4}, {&value.Month, 2}, {&value.Day, 2}}, true)) return {};
    if (!time.empty() &&
        !readPart(time, {{&value.Hour, 2}, {&value.Minute, 2}, {&value.Second, 2}, {&value.Millisecond, 4}}, false))
        return {};
    if (date.empty() && time.empty()) return {};
    if (!date.empty() && !ValidDate(value)) return {};
    if (!ValidTime(value)) return {};
    return value;
}

std::string_view EffectiveDateTimePattern(std::string_view pattern, TkvDateTimePart part) {
    if (!pattern.empty() && pattern != "Default Format") return pattern;
    switch (part) {
        case TkvDateTimePart::Date: return kvDefaultDateFormat;
        case TkvDateTimePart::Time: return kvDefaultTimeFormat;
        case TkvDateTimePart::DateTime: break;
    }
    return kvDefaultDateTimeFormat;
}

std::string FormatDateTimeText(std::string_view pattern, const TkvDateTime& value) {
    std::string text;
    TkvDateTime copy = value;
    for (const TToken& token : Tokens(pattern)) {
        if (token.Kind == TTokenKind::Literal) {
            text += token.Text;
        } else {
            int number = *Slot(copy, token.Kind);
            if (token.Kind == TTokenKind::Year && token.Width == 2) number %= 100;
            text += Digits(number, token.Width);
        }
    }
    return text;
}

std::optional<TkvDateTime> ParseDateTimeText(std::string_view text, std::string_view pattern, bool allowTime) {
    TkvDateTime value;
    bool hasDate = false, hasTime = false;
    std::size_t pos = 0;
    if (!ParseTokens(text, pos, Tokens(pattern), value, hasDate, hasTime)) return {};
    if (allowTime && !hasTime && pos < text.size() && IsBlank(text[pos])) {
        while (pos < text.size() && IsBlank(text[pos])) ++pos;
        static const std::vector<TToken> time = Tokens(kvDefaultTimeFormat);
        if (!ParseTokens(text, pos, time, value, hasDate, hasTime)) return {};
        if (pos < text.size() && (text[pos] == '.' || text[pos] == ':')) {
            ++pos;
            if (!ReadNumber(text, pos, 3, value.Millisecond)) return {};
        }
    }
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    if (pos != text.size() || (!hasDate && !hasTime)) return {};
    if (hasDate && !ValidDate(value)) return {};
    if (!hasDate && !NoDate(value)) return {};
    if (!ValidTime(value)) return {};
    return value;
}

}  // namespace kv
