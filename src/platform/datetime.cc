/*
 * Converts between seconds since 1970-01-01 and calendar fields on the proleptic Gregorian
 * calendar, and formats PlistDate values as text. Both directions move the start of the year to
 * March, so the leap day falls at the year's end. They also split time into 400-year eras of
 * 146097 days, so the same arithmetic works before and after 1970. The two formatters both go
 * through civilFromSeconds and differ only in the separator and the zone suffix. localEpoch reads
 * the C library's local time of instant zero.
 */
#include "platform/datetime.h"

#include <cstdio>
#include <ctime>

namespace dromlin {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d) {
    // Counting January and February with the year before makes March the first month. Worked for
    // 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 gives 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::string dateText(const PlistDate& date, char between, const char* zone) {
    CivilTime t = civilFromSeconds(date.seconds);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", t.year, t.month, t.day, between,
                          t.hour, t.minute, t.second);
    // The fraction is written only when has_fraction is set, as six digits.
    if (date.has_fraction) n += std::snprintf(buf + n, sizeof buf - n, ".%06d", date.micros);
    std::snprintf(buf + n, sizeof buf - n, "%s", zone);
    return buf;
}

}  // namespace

bool isValidCivil(const CivilTime& t) {
    static const int days_in_month[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.year < 1 || t.year > 9999 || t.month < 1 || t.month > 12 || t.day < 1) return false;
    // February gains a day in leap years: 2000 is a leap year, 1900 is not.
    int dim = days_in_month[t.month - 1] + (t.month == 2 && isLeap(t.year) ? 1 : 0);
    return t.day <= dim && t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 &&
           t.second >= 0 && t.second < 60;
}

int64_t secondsFromCivil(const CivilTime& t) {
    return daysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

CivilTime civilFromSeconds(int64_t seconds) {
    // Division rounds down for negative seconds: -1 gives days -1 and rem 86399, which is
    // 1969-12-31 23:59:59.
    int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    int64_t rem = seconds - days * 86400;
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // Month indexes 10 and 11 are January and February, so the year is incremented on the next
    // line.
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const int64_t y = yoe + era * 400 + (m <= 2);
    return CivilTime{static_cast<int>(y), m, d, static_cast<int>(rem / 3600),
                     static_cast<int>(rem % 3600 / 60), static_cast<int>(rem % 60)};
}

std::string formatDate(const PlistDate& date) { return dateText(date, ' ', ""); }

std::string formatIsoDate(const PlistDate& date) { return dateText(date, 'T', "Z"); }

// The local wall-clock reading of instant zero is stored as if it were UTC, so a zone five hours
// west of UTC yields -18000.
PlistDate localEpoch() {
    std::time_t zero = 0;
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &zero);
#else
    localtime_r(&zero, &local);
#endif
    CivilTime t{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour,        local.tm_min,     local.tm_sec};
    return PlistDate{secondsFromCivil(t), 0, false};
}

bool isLater(const PlistDate& a, const PlistDate& b) {
    if (a.seconds != b.seconds) return a.seconds > b.seconds;
    // Equal seconds are decided by micros alone; has_fraction is not consulted.
    return a.micros > b.micros;
}

}  // namespace dromlin
