/*
 * Converts the API's date texts to DateStamps and back, and reads decimal numbers. parseDate and
 * parseMilliseconds walk a text with the same digit reader, but the milliseconds travel apart from
 * the stamp because its ticks are 20 ms long. sameInstant therefore needs both results, and
 * formatDate accepts the milliseconds as a separate argument.
 */
#include "support/dates.h"

#include "platform/dos_time.h"

#include <cstdio>

namespace {
template <typename T> T parseDecimal(const char* text) {
    using U = std::make_unsigned_t<T>;
    // Digits gather in the unsigned type, where overflow wraps instead of being undefined. For 32
    // bits "4294967297" gives 1, and "-5" is formed as 0 - 5 modulo 2^32.
    bool negative = false;
    if (*text == '-') negative = true, ++text;
    U value = 0;
    while (*text >= '0' && *text <= '9') value = value * 10 + static_cast<U>(*text++ - '0');
    return static_cast<T>(negative ? U(0) - value : value);
}

// Reads up to width digits; false when there is none.
bool field(const char*& p, int width, int& out) {
    int digits = 0;
    out = 0;
    while (digits < width && *p >= '0' && *p <= '9') out = out * 10 + (*p++ - '0'), digits++;
    return digits > 0;
}

bool leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Days from 1970-01-01 to 1 January of year.
int64_t daysBeforeYear(int year) {
    // One of the two loops runs, depending on the side of 1970: 1972 gives 730 and 1969 gives
    // -365.
    int64_t days = 0;
    for (int y = 1970; y < year; ++y) days += leap(y) ? 366 : 365;
    for (int y = year; y < 1970; ++y) days -= leap(y) ? 366 : 365;
    return days;
}

constexpr int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
} // namespace

int32_t parseDecimal32(const char* text) {
    return parseDecimal<int32_t>(text);
}
int64_t parseDecimal64(const char* text) {
    return parseDecimal<int64_t>(text);
}

bool parseDate(const char* text, DateStamp* stamp) {
    const char* p = text;
    int year, month, day, hour, minute, second;
    const char separators[] = {'-', '-', 'T', ':', ':'};
    int* fields[] = {&year, &month, &day, &hour, &minute, &second};
    const int widths[] = {4, 2, 2, 2, 2, 2};
    // Widths are upper limits, so "2024-3-5T1:2:3" is read as well. No separator is checked after
    // the seconds; a fraction or zone there is ignored.
    for (int i = 0; i < 6; ++i) {
        if (!field(p, widths[i], *fields[i])) return false;
        if (i < 5 && *p++ != separators[i]) return false;
    }
    // Second 60 is accepted for leap seconds. The stamp is written only after this test, so a
    // refused text leaves it untouched.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    // For 2024-03-01 this is 19723 days to the start of the year, 59 for the months before March,
    // 1 for the leap day and 0 for the day: 19783. The next line moves the count to the DateStamp
    // epoch.
    int64_t unixDays =
        daysBeforeYear(year) + kDaysBefore[month - 1] + (month > 2 && leap(year) ? 1 : 0) + day - 1;
    stamp->ds_Days = static_cast<LONG>(unixDays - kDateStampEpochUnixSeconds / kSecondsPerDay);
    stamp->ds_Minute = hour * 60 + minute;
    stamp->ds_Tick = second * 50;
    return true;
}

int parseMilliseconds(const char* text) {
    const char* p = text;
    int ignored;
    for (int i = 0; i < 6; ++i) {
        if (!field(p, i == 0 ? 4 : 2, ignored)) return 0;
        // Separators are skipped unchecked, but a NUL must stop the walk here or p would pass the
        // end of the text.
        if (i < 5 && *p++ == 0) return 0;
    }
    if (*p != '.') return 0;
    ++p;
    int millis = 0, digits = 0;
    for (; digits < 3 && *p >= '0' && *p <= '9'; ++digits) millis = millis * 10 + (*p++ - '0');
    // Missing places are filled with zeros: ".5" becomes 500, while ".1234" has already stopped at
    // 123.
    for (; digits < 3; ++digits) millis *= 10;
    return millis;
}

std::string formatDate(const DateStamp& stamp, int millis) {
    int64_t days = stamp.ds_Days + kDateStampEpochUnixSeconds / kSecondsPerDay;
    // Days since 1970-01-01 to a civil date (the proleptic Gregorian calendar).
    int64_t z = days + 719468;
    // An era is 400 years, or 146097 days. The subtraction makes the division round down for
    // negative counts too.
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t dayOfEra = z - era * 146097;
    // The corrections take out leap days before dividing by 365. For 1970-01-01, dayOfEra is
    // 135080 in era 4, giving year 369 and day 306 of that year.
    int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months are numbered from March as 0, and five of them span 153 days. Day 306 gives month 10,
    // day 1, which becomes January; January and February then belong to the next civil year, 1970.
    int64_t mp = (5 * dayOfYear + 2) / 153;
    int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[96];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02d:%02d:%02d.%03dZ",
                  static_cast<long long>(year), static_cast<long long>(month),
                  static_cast<long long>(day), static_cast<int>(stamp.ds_Minute / 60),
                  static_cast<int>(stamp.ds_Minute % 60), static_cast<int>(stamp.ds_Tick / 50),
                  millis >= 0 && millis <= 999 ? millis
                                               : static_cast<int>(stamp.ds_Tick % 50 * 20));
    return text;
}

bool sameInstant(const char* a, const char* b) {
    DateStamp x, y;
    // The stamps are compared only once both texts have parsed, as they are unset before that.
    // Comparing values makes "09.5Z" and "09.500Z" equal.
    return parseDate(a, &x) && parseDate(b, &y) && x.ds_Days == y.ds_Days &&
           x.ds_Minute == y.ds_Minute && x.ds_Tick == y.ds_Tick &&
           parseMilliseconds(a) == parseMilliseconds(b);
}
