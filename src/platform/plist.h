#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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

// A value inside a PlistDocument: an element of the XML form, an object of the binary form.
struct PlistRef {
    uint64_t id = 0;
};

struct PlistKeyRef {
    std::string key;
    PlistRef value;
};

struct PlistDocumentData;

// A property list checked whole, whose values are built only where they are
// asked for: a catalog holds thousands of records, of which a run reads a few.
// References belong to the document they came from. Reading updates the
// document's bookkeeping: one thread at a time.
struct PlistDocument {
    explicit PlistDocument(std::unique_ptr<PlistDocumentData> data);
    PlistDocument(PlistDocument&&) noexcept;
    PlistDocument& operator=(PlistDocument&&) noexcept;
    ~PlistDocument();
    std::unique_ptr<PlistDocumentData> data;
};

// Checks a property list as parsePropertyList does, with the same errors, and
// keeps it for reading by reference.
PlistDocument readPropertyList(std::string bytes);

PlistRef plistRoot(const PlistDocument& doc);
bool isPlistDict(const PlistDocument& doc, PlistRef ref);
// The entries of a dictionary in document order; none for any other value.
std::vector<PlistKeyRef> plistDictEntries(const PlistDocument& doc, PlistRef dict);
// The first entry for `key` of a dictionary, or nothing.
std::optional<PlistRef> plistDictGet(const PlistDocument& doc, PlistRef dict, const std::string& key);
// The value, built whole.
PlistValue plistValue(const PlistDocument& doc, PlistRef ref);

const PlistDict* asDict(const PlistValue& v);
const PlistArray* asArray(const PlistValue& v);
const std::string* asString(const PlistValue& v);
const PlistDate* asDate(const PlistValue& v);

// The entry for `key`, or nullptr.
const PlistValue* dictGet(const PlistDict& dict, const std::string& key);

}  // namespace dromlin
