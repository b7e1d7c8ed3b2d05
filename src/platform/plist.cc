/*
 * Reads property lists. parsePropertyList builds the whole tree, while streamPropertyList hands a
 * PlistStream to a callback that walks dictionaries key by key and reads, skips or marks only the
 * values it wants. Each stream operation goes to one of three readers: the binary reader for
 * "bplist00", otherwise the quick XML reader. If the quick reader gives up or throws PlistError,
 * the stream switches to pugixml's DOM and runs the callback again from the start. After the
 * callback returns, finish checks everything it left unread, so an error anywhere in the document
 * is still thrown.
 */
#include "platform/plist.h"

#include <pugixml.hpp>

#include "platform/plist-readers.h"

namespace dromlin {

using namespace plist_readers;

const PlistDict* asDict(const PlistValue& v) { return std::get_if<PlistDict>(&v.v); }
const PlistArray* asArray(const PlistValue& v) { return std::get_if<PlistArray>(&v.v); }
const std::string* asString(const PlistValue& v) { return std::get_if<std::string>(&v.v); }
const PlistDate* asDate(const PlistValue& v) { return std::get_if<PlistDate>(&v.v); }

// A linear search that returns the first entry with the key, or null when there is none.
const PlistValue* dictGet(const PlistDict& dict, const std::string& key) {
    for (const auto& entry : dict)
        if (entry.first == key) return &entry.second;
    return nullptr;
}

// Only version 00 of the binary form is read; any other "bplist" header fails instead of being
// parsed as XML. The top value is read at depth 1.
PlistValue parsePropertyList(std::string bytes) {
    PlistValue value;
    if (bytes.compare(0, 8, "bplist00") == 0) {
        BinaryReader reader = binaryReader(bytes);
        binaryObject(reader, reader.top_object, 1, &value);
        return value;
    }
    if (bytes.compare(0, 6, "bplist") == 0) fail("unsupported binary property list version");
    pugi::xml_document doc;
    std::string scratch;
    xmlValue(loadXml(doc, bytes), 1, &value, scratch);
    return value;
}

// The state of one streamed read; only the fields of the current form are used.
struct PlistStream {
    enum class Form { QuickXml, Dom, Binary };
    Form form = Form::QuickXml;
    std::string bytes;
    int depth = 0;         // dictionaries entered and not yet left
    bool pending = true;   // a value comes next: the top one, or that of the last key read
    std::string scratch;
    // The quick reader: `at` is the next value, or where the entries of the last dictionary go on.
    QuickXml quick{};
    const char* at = nullptr;
    bool empty_dict = false;  // the dictionary entered last was <dict/>
    // pugixml: the dictionaries entered, each with its last value passed (none at first).
    pugi::xml_document xml;
    std::vector<std::pair<pugi::xml_node, pugi::xml_node>> dicts;
    // The element of the value that comes next.
    pugi::xml_node next;
    // Binary: the dictionaries entered, with the index of their next entry.
    BinaryReader reader{};
    std::vector<std::pair<BinaryDict, uint64_t>> frames;
    // The index of the object that comes next.
    uint64_t next_object = 0;
};

// Looks at the next value without passing it; the quick reader parses its start tag from a copy of
// `at`. In the XML forms only dict, array and string are told apart, and every other element is
// Other.
PlistKind plistNextKind(PlistStream& s) {
    switch (s.form) {
        case PlistStream::Form::QuickXml: {
            const char* p = s.at;
            Element element = quickStartTag(p, s.quick.end).element;
            return element == Element::Dict     ? PlistKind::Dict
                   : element == Element::Array  ? PlistKind::Array
                   : element == Element::String ? PlistKind::String
                                                : PlistKind::Other;
        }
        case PlistStream::Form::Dom: {
            std::string_view name = s.next.name();
            return name == "dict" ? PlistKind::Dict
                   : name == "array" ? PlistKind::Array
                   : name == "string" ? PlistKind::String
                                      : PlistKind::Other;
        }
        case PlistStream::Form::Binary: return binaryKind(s.reader, s.next_object);
    }
    return PlistKind::Other;
}

// Enters the next value as a dictionary and counts it in `depth`, so the depth limit holds as if
// the value were read whole. In the quick form, a value that is not <dict> makes the reader give
// up, so the DOM walk throws the error; the binary form fails directly.
void plistEnterDict(PlistStream& s) {
    s.pending = false;
    switch (s.form) {
        case PlistStream::Form::QuickXml: {
            checkDepth(s.depth + 1);
            StartTag tag = quickStartTag(s.at, s.quick.end);
            if (tag.element != Element::Dict) giveUp();
            s.empty_dict = tag.empty;
            break;
        }
        case PlistStream::Form::Dom:
            checkDepth(s.depth + 1);
            s.dicts.emplace_back(s.next, pugi::xml_node());
            break;
        case PlistStream::Form::Binary: {
            uint64_t pos = binaryEnter(s.reader, s.next_object, s.depth + 1);
            // A marker whose high nibble is 0xD is a dictionary.
            if ((s.reader.data[pos] >> 4) != 0xD) fail("not a dictionary");
            s.frames.emplace_back(binaryOpenDict(s.reader, s.next_object, pos), 0);
            break;
        }
    }
    ++s.depth;
}

namespace {

// The next key of the dictionary entered last, and its value; false at its end.
bool nextEntry(PlistStream& s, std::string_view& key) {
    switch (s.form) {
        case PlistStream::Form::QuickXml:
            // A <dict/> has no entries and no end tag to pass, so the first call ends it.
            if (s.empty_dict) {
                s.empty_dict = false;
                return false;
            }
            return quickEntry(s.quick, s.at, key);
        case PlistStream::Form::Dom: {
            auto& [dict, last] = s.dicts.back();
            // Goes on from the last value element passed, or from the first child; elementFrom
            // skips nodes that are not elements.
            pugi::xml_node node = elementFrom(last ? last.next_sibling() : dict.first_child());
            if (!node) {
                s.dicts.pop_back();
                return false;
            }
            s.next = last = xmlEntry(node, key, s.scratch);
            return true;
        }
        case PlistStream::Form::Binary: {
            auto& [dict, i] = s.frames.back();
            if (i == dict.n) {
                // Leaving the dictionary takes it off the path, so a later reference to it from
                // elsewhere is not seen as a cycle.
                s.reader.on_path[dict.index] = false;
                s.frames.pop_back();
                return false;
            }
            // The key is checked one level below the dictionary itself.
            key = binaryKey(s.reader, dict, i, s.depth + 1, s.scratch);
            s.next_object = binaryValueIndex(s.reader, dict, i);
            ++i;
            return true;
        }
    }
    return false;
}

// Checks the value that comes next, building it into `out` when there is one.
void passValue(PlistStream& s, PlistValue* out) {
    s.pending = false;
    switch (s.form) {
        case PlistStream::Form::QuickXml: return quickValue(s.quick, s.at, s.depth + 1, out);
        case PlistStream::Form::Dom: return xmlValue(s.next, s.depth + 1, out, s.scratch);
        case PlistStream::Form::Binary: return binaryObject(s.reader, s.next_object, s.depth + 1, out);
    }
}

// Checks what `read` left, and in the XML form what follows the top value.
void finish(PlistStream& s) {
    // Closes every dictionary still open, passing its remaining entries, then passes a top value
    // that was never read.
    std::string_view key;
    while (s.depth > 0) plistNextKey(s, key);
    if (s.pending) passValue(s, nullptr);
    if (s.form == PlistStream::Form::QuickXml) quickEpilogue(s.quick, s.at);
}

}  // namespace

// A value left pending after its key is checked before the next key is read, so keys the callback
// ignores are still validated. At the end of the dictionary, depth drops by one.
bool plistNextKey(PlistStream& s, std::string_view& key) {
    if (s.pending) passValue(s, nullptr);
    if (!nextEntry(s, key)) {
        --s.depth;
        return false;
    }
    s.pending = true;
    return true;
}

void plistSkip(PlistStream& s) { passValue(s, nullptr); }

PlistValue plistRead(PlistStream& s) {
    PlistValue value;
    passValue(s, &value);
    return value;
}

// A position for plistValueAt: a byte offset in the quick form, a node in the DOM, an object index
// in the binary form.
PlistRef plistHere(PlistStream& s) {
    switch (s.form) {
        case PlistStream::Form::QuickXml: return PlistRef{static_cast<uint64_t>(s.at - s.quick.begin)};
        case PlistStream::Form::Dom: return xmlRef(s.next);
        case PlistStream::Form::Binary: return PlistRef{s.next_object};
    }
    return PlistRef{};
}

// Reads the value at a saved position as a new top value at depth 1, leaving the stream's position
// unchanged.
PlistValue plistValueAt(PlistStream& s, PlistRef ref) {
    PlistValue value;
    switch (s.form) {
        case PlistStream::Form::QuickXml: {
            const char* p = s.quick.begin + ref.id;
            quickValue(s.quick, p, 1, &value);
            break;
        }
        case PlistStream::Form::Dom: xmlValue(xmlNode(ref), 1, &value, s.scratch); break;
        case PlistStream::Form::Binary: {
            // Built as on its own: the pass's count of decoded objects goes on afterwards.
            uint64_t budget = s.reader.budget;
            s.reader.budget = s.reader.full_budget;
            binaryObject(s.reader, ref.id, 1, &value);
            s.reader.budget = budget;
            break;
        }
    }
    return value;
}

// The stream owns the bytes, so each reader works over the same buffer for the whole read.
void streamPropertyList(std::string bytes, const std::function<void(PlistStream&)>& read) {
    PlistStream s;
    s.bytes = std::move(bytes);
    if (s.bytes.compare(0, 8, "bplist00") == 0) {
        s.form = PlistStream::Form::Binary;
        s.reader = binaryReader(s.bytes);
        s.next_object = s.reader.top_object;
        read(s);
        return finish(s);
    }
    if (s.bytes.compare(0, 6, "bplist") == 0) fail("unsupported binary property list version");
    // A quick pass that ends in QuickGivesUp or PlistError is thrown away, and the whole read is
    // redone with the DOM, callback included, so the callback must cope with running twice. An
    // error found by the DOM walk is the one thrown.
    try {
        s.quick = QuickXml{s.bytes.data(), s.bytes.data() + s.bytes.size(), {}};
        s.at = quickPrologue(s.quick);
        read(s);
        return finish(s);
    } catch (const QuickGivesUp&) {
    } catch (const PlistError&) {
    }
    // Resets the walk state that the quick pass changed.
    s.form = PlistStream::Form::Dom;
    s.depth = 0;
    s.pending = true;
    s.next = loadXml(s.xml, s.bytes);
    read(s);
    finish(s);
}

}  // namespace dromlin
