#pragma once

#include <cstdint>
#include <string>

#include "platform/plist.h"

namespace dromlin {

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
