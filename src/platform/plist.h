#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace dromlin {

// A date-time without zone holding the UTC value: seconds since 1970-01-01
// 00:00:00 and microseconds. `has_fraction` tells whether the data had one.
struct PlistDate {
    int64_t seconds = 0;
    int32_t micros = 0;
    bool has_fraction = false;
};

struct PlistData {
    std::string bytes;
};

struct PlistValue;
struct PlistEntry;
using PlistArray = std::vector<PlistValue>;
// Entries in document order.
using PlistDict = std::vector<PlistEntry>;

struct PlistValue {
    std::variant<std::string, int64_t, uint64_t, double, bool, PlistDate, PlistData, PlistArray,
                 PlistDict>
        v;
};

// A key and its value. Not a std::pair: clang 14 with libstdc++ cannot instantiate
// pair's C++20 constructors for a type that contains itself.
struct PlistEntry {
    std::string first;
    PlistValue second;
};

// Deepest nesting of arrays and dictionaries accepted; deeper data is refused.
constexpr int PLIST_MAX_DEPTH = 512;

// Parses an XML or binary property list, told apart by its signature.
// Throws PlistError on anything that is not a well-formed property list.
// Takes the bytes by value: the XML form is parsed in place.
PlistValue parsePropertyList(std::string bytes);

struct PlistError {
    std::string message;
};

const PlistDict* asDict(const PlistValue& v);
const PlistArray* asArray(const PlistValue& v);
const std::string* asString(const PlistValue& v);
const PlistDate* asDate(const PlistValue& v);

// The entry for `key`, or nullptr.
const PlistValue* dictGet(const PlistDict& dict, const std::string& key);

}  // namespace dromlin
