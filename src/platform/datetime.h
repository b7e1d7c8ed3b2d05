#pragma once

#include <cstdint>
#include <string>

namespace dromlin {

// A date-time without zone holding the UTC value: seconds since 1970-01-01
// 00:00:00 and microseconds. `has_fraction` tells whether the data had one.
// Property lists carry their dates in this form.
struct PlistDate {
    int64_t seconds = 0;
    int32_t micros = 0;
    bool has_fraction = false;
};

struct CivilTime {
    int year, month, day, hour, minute, second;
};

// Years 1 to 9999 and real calendar days only.
bool isValidCivil(const CivilTime& t);
int64_t secondsFromCivil(const CivilTime& t);
CivilTime civilFromSeconds(int64_t seconds);

// "YYYY-MM-DD HH:MM:SS", and ".ffffff" when the date has a fraction.
std::string formatDate(const PlistDate& date);

// ISO 8601 in UTC: "YYYY-MM-DDTHH:MM:SSZ", with ".ffffff" before the "Z" when the date has a fraction.
std::string formatIsoDate(const PlistDate& date);

// The Unix epoch as a plain date-time in the machine's local time.
PlistDate localEpoch();

// Strictly later, as plain date-times.
bool isLater(const PlistDate& a, const PlistDate& b);

}  // namespace dromlin
