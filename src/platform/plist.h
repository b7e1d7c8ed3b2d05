#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/datetime.h"

namespace dromlin {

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

struct PlistError : Error {
    explicit PlistError(std::string message) : Error(std::move(message), "property list") {}
};

enum class PlistForm { Xml, Binary };
// The form of property-list bytes, told by their signature as parsePropertyList tells it.
PlistForm plistForm(std::string_view bytes);
// `value` in either form, read back by parsePropertyList as the same value:
// entry order kept, each value one object of the binary form.
std::string writePropertyList(const PlistValue& value, PlistForm form);

// A value that a PlistStream has passed, to be built afterwards.
struct PlistRef {
    uint64_t id = 0;
};

// A property list read front to back in one pass: each value is checked as
// the reading passes it, and built only when asked for. A catalog holds
// thousands of records, of which a run keeps a few.
struct PlistStream;

// Reads the property list `bytes`, handing `read` the stream before its top
// value; whatever `read` leaves unread is checked once it returns. Throws
// PlistError as parsePropertyList does, for values read or not. An XML
// document in a form the quick reader does not take (another encoding, CDATA,
// an error anywhere, ...) is read again from its start with pugixml: `read`
// is then called a second time and must start afresh.
void streamPropertyList(std::string bytes, const std::function<void(PlistStream&)>& read);

enum class PlistKind { Dict, Array, String, Other };

// The type of the value that comes next.
PlistKind plistNextKind(PlistStream& s);
// Enters the dictionary that comes next; plistNextKind must have said Dict.
void plistEnterDict(PlistStream& s);
// Passes the value of the last key when it is still unread, then reads the
// next key of the dictionary entered last, its value coming next. At the end
// of the dictionary, leaves it and returns false. `key` lasts until the next call.
bool plistNextKey(PlistStream& s, std::string_view& key);
// Checks the value that comes next and passes it.
void plistSkip(PlistStream& s);
// Builds the value that comes next and passes it.
PlistValue plistRead(PlistStream& s);
// Where the value that comes next stands, to be built by plistValueAt once passed.
PlistRef plistHere(PlistStream& s);
PlistValue plistValueAt(PlistStream& s, PlistRef ref);

const PlistDict* asDict(const PlistValue& v);
const PlistArray* asArray(const PlistValue& v);
const std::string* asString(const PlistValue& v);
const PlistDate* asDate(const PlistValue& v);

// The entry for `key`, or nullptr.
const PlistValue* dictGet(const PlistDict& dict, const std::string& key);

}  // namespace dromlin
