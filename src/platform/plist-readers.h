#pragma once

// What the property-list readers share: the DOM walk and the quick reader of
// the XML form, the binary reader, and the stream over all three (plist.cc).
// Not for use outside these files.
#include <pugixml.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist.h"

namespace dromlin::plist_readers {

[[noreturn]] inline void fail(const std::string& message) { throw PlistError{message}; }

inline void checkDepth(int depth) {
    if (depth > PLIST_MAX_DEPTH) fail("nested more than " + std::to_string(PLIST_MAX_DEPTH) + " levels deep");
}

// ---- the texts of the XML form's scalars ----

PlistValue xmlInteger(std::string_view raw);
PlistValue xmlReal(std::string_view raw);
// Accepts "YYYY[-MM[-DD[THH[:MM[:SS[.ffffff]]]]]]Z", as property-list writers produce.
PlistValue xmlDate(std::string_view raw);
// Checks the base64 text; decodes it into `out` when there is one.
void xmlData(std::string_view raw, PlistValue* out);

// ---- the XML form through pugixml's DOM ----

// Parses the XML form in place in `bytes`; returns the element of the top value.
pugi::xml_node loadXml(pugi::xml_document& doc, std::string& bytes);
// `node` itself when it is an element, else the next element after it.
pugi::xml_node elementFrom(pugi::xml_node node);
// The entry of a <dict> that starts at the element `key_node`: its key and its value's element.
pugi::xml_node xmlEntry(pugi::xml_node key_node, std::string_view& key, std::string& scratch);
// Checks the value at `node` and everything in it; builds it into `out` when
// there is one. Checking alone allocates nothing for well-formed text.
void xmlValue(pugi::xml_node node, int depth, PlistValue* out, std::string& scratch);
pugi::xml_node xmlNode(PlistRef ref);
PlistRef xmlRef(pugi::xml_node node);

// ---- the XML form read straight from the bytes ----

// The quick reader takes UTF-8 documents in the form property-list writers
// give them, in one pass and without a DOM. It leaves everything else to
// pugixml by throwing this: other encodings, CDATA, processing instructions,
// text between elements, and every error, whose wording and precedence
// (the whole document's well-formedness first) are the DOM walk's.
struct QuickGivesUp {};

[[noreturn]] inline void giveUp() { throw QuickGivesUp{}; }

enum class Element { Dict, Array, Key, String, Integer, Real, True, False, Date, Data, Plist };

struct StartTag {
    Element element;
    bool empty;  // <name/>
};

// The bytes end with a NUL (std::string keeps one past its end), which no
// scan below passes: each stops at it and gives up when it is the end.
struct QuickXml {
    const char* begin;
    const char* end;
    std::string scratch;
};

// The start tag at `p`.
StartTag quickStartTag(const char*& p, const char* end);
// The next entry of a <dict>: its key, with `p` at its value. At the end of
// the <dict>, passes its end tag and returns false.
bool quickEntry(QuickXml& q, const char*& p, std::string_view& key);
// Checks the value at `p` and everything in it, building it into `out` when
// there is one; `p` passes it.
void quickValue(QuickXml& q, const char*& p, int depth, PlistValue* out);
// Passes everything up to the top value: the BOM, the declaration, the
// document type, and the <plist> start tag; `p` is left at the value.
const char* quickPrologue(const QuickXml& q);
// Passes what follows the top value: the end of <plist>, then blanks and comments only.
void quickEpilogue(const QuickXml& q, const char* p);

// ---- the binary form ----

// Decoded directly: the layout is simple, and reading it here keeps the
// depth, cycle and range checks in one place and the memory to one tree.
struct BinaryReader {
    const unsigned char* data;
    uint64_t offset_size;
    uint64_t ref_size;
    uint64_t num_objects;
    uint64_t top_object;
    uint64_t table_offset;  // objects lie in [8, table_offset)
    std::vector<bool> on_path;
    uint64_t full_budget;
    uint64_t budget;  // objects still allowed to decode: shared containers must not multiply
};

// A dictionary object: `n` key references at `refs`, then `n` value references.
struct BinaryDict {
    uint64_t index;
    uint64_t refs;
    uint64_t n;
};

BinaryReader binaryReader(const std::string& bytes);
// The checks every object gets on the way in; returns where it starts.
uint64_t binaryEnter(BinaryReader& r, uint64_t index, int depth);
// Opens the dictionary `index`, whose marker is at `pos`; it stays on the
// path until the reading of its entries ends.
BinaryDict binaryOpenDict(BinaryReader& r, uint64_t index, uint64_t pos);
// The key of entry `i` of `dict`, checked as an object at `depth`: a view of
// the data, or of `scratch` for UTF-16.
std::string_view binaryKey(BinaryReader& r, const BinaryDict& dict, uint64_t i, int depth, std::string& scratch);
// The value of entry `i` of `dict`.
uint64_t binaryValueIndex(const BinaryReader& r, const BinaryDict& dict, uint64_t i);
// Checks the object `index` and everything it refers to; builds it into `out`
// when there is one.
void binaryObject(BinaryReader& r, uint64_t index, int depth, PlistValue* out);
// What kind of object `index` is, without the checks its reading makes.
PlistKind binaryKind(const BinaryReader& r, uint64_t index);

}  // namespace dromlin::plist_readers
