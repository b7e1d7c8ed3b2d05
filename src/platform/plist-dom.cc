/*
 * Reads the XML form through a pugixml document parsed in place from the bytes. loadXml parses the
 * bytes and finds the top value. xmlValue walks the elements recursively, checking each one and
 * building a PlistValue only where given one. A dictionary is a run of key and value element
 * pairs, which xmlEntry finds by skipping non-element nodes. One scratch string, shared down the
 * recursion, holds text that had to be joined, so a key is copied before its value is read. xmlRef
 * and xmlNode turn a node into a PlistRef and back.
 */
#include "platform/plist-readers.h"

#include <cstring>

#include "platform/text.h"

// The XML form through pugixml's DOM: every document the quick reader gives up on.
namespace dromlin::plist_readers {

namespace {

// The text of an element: the text embedded in it, joined with the text and
// CDATA nodes that follow (in `scratch`) when there are any.
std::string_view textOf(pugi::xml_node node, std::string& scratch) {
    // With parse_embed_pcdata, text that is an element's only child lives in the element's own
    // value, so with no children that value is the whole text. Otherwise text and CDATA children
    // are appended, comments and other nodes are skipped, and an element child fails.
    pugi::xml_node child = node.first_child();
    if (!child) return node.value();
    scratch = node.value();
    for (; child; child = child.next_sibling()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            scratch += child.value();
        else if (child.type() == pugi::node_element)
            fail(std::string("unexpected element <") + child.name() + "> inside <" + node.name() + ">");
    }
    return scratch;
}

// Keys and strings are text: a product ID or URL with stray bytes would reach paths and requests.
std::string_view xmlString(pugi::xml_node node, std::string& scratch) {
    std::string_view text = textOf(node, scratch);
    if (!isValidUtf8(text))
        fail("invalid UTF-8 in <" + std::string(node.name()) + "> at offset " + std::to_string(node.offset_debug()));
    return text;
}

}  // namespace

// Returns a null node when only non-element nodes, such as blanks and comments, remain.
pugi::xml_node elementFrom(pugi::xml_node node) {
    while (node && node.type() != pugi::node_element) node = node.next_sibling();
    return node;
}

pugi::xml_node xmlEntry(pugi::xml_node key_node, std::string_view& key, std::string& scratch) {
    // The first letter is compared before strcmp, as in xmlValue.
    if (const char* k = key_node.name(); k[0] != 'k' || std::strcmp(k, "key") != 0)
        fail(std::string("expected <key> in <dict>, found <") + key_node.name() + ">");
    key = xmlString(key_node, scratch);
    // The value is the next element after the key; the caller carries on from it.
    pugi::xml_node value = elementFrom(key_node.next_sibling());
    if (!value) fail("key '" + std::string(key) + "' has no value");
    return value;
}

void xmlValue(pugi::xml_node node, int depth, PlistValue* out, std::string& scratch) {
    checkDepth(depth);
    const char* name = node.name();
    // Told apart by the first letter before the whole name: a catalog has millions of elements.
    auto is = [name](const char* element) { return name[0] == element[0] && std::strcmp(name, element) == 0; };
    if (is("dict")) {
        PlistDict* dict = out ? &out->v.emplace<PlistDict>() : nullptr;
        for (pugi::xml_node child = elementFrom(node.first_child()); child;
             child = elementFrom(child.next_sibling())) {
            std::string_view key;
            pugi::xml_node value = xmlEntry(child, key, scratch);
            if (dict) {
                // The key is copied before its value is read, since reading the value can
                // overwrite `scratch`, which the key may view.
                dict->push_back(PlistEntry{std::string(key), PlistValue{}});
                xmlValue(value, depth + 1, &dict->back().second, scratch);
            } else {
                xmlValue(value, depth + 1, nullptr, scratch);
            }
            // Carrying on from the value makes the next pass look for the following key. Duplicate
            // keys are all kept, in document order.
            child = value;
        }
        return;
    }
    if (is("array")) {
        PlistArray* array = out ? &out->v.emplace<PlistArray>() : nullptr;
        for (pugi::xml_node child = elementFrom(node.first_child()); child;
             child = elementFrom(child.next_sibling())) {
            if (array) {
                array->emplace_back();
                xmlValue(child, depth + 1, &array->back(), scratch);
            } else {
                xmlValue(child, depth + 1, nullptr, scratch);
            }
        }
        return;
    }
    if (is("string")) {
        std::string_view text = xmlString(node, scratch);
        if (out) out->v.emplace<std::string>(text);
        return;
    }
    // Scalars are parsed even when `out` is null, so the document is checked either way.
    PlistValue scalar;
    if (is("integer")) scalar = xmlInteger(textOf(node, scratch));
    else if (is("real")) scalar = xmlReal(textOf(node, scratch));
    else if (is("true")) scalar = PlistValue{true};
    else if (is("false")) scalar = PlistValue{false};
    else if (is("date")) scalar = xmlDate(textOf(node, scratch));
    else if (is("data")) return xmlData(textOf(node, scratch), out);
    else fail(std::string("unknown element <") + name + ">");
    if (out) *out = scalar;
}

// In place means pugixml parses inside `bytes`, changing them, and its nodes point into them, so
// `bytes` must outlive `doc`. parse_ws_pcdata_single keeps text made only of blanks when it is an
// element's only child, so <string> </string> keeps its space.
pugi::xml_node loadXml(pugi::xml_document& doc, std::string& bytes) {
    // With lone text embedded in its element: the catalog is large.
    pugi::xml_parse_result result = doc.load_buffer_inplace(
        bytes.data(), bytes.size(),
        pugi::parse_default | pugi::parse_embed_pcdata | pugi::parse_ws_pcdata_single,
        pugi::encoding_auto);
    if (!result)
        fail(std::string("XML error: ") + result.description() + " at offset " +
             std::to_string(result.offset));
    pugi::xml_node root = doc.document_element();
    if (std::strcmp(root.name(), "plist") != 0)
        fail(std::string("root element is <") + root.name() + ">, not <plist>");
    // The top value is the first element inside <plist>; later siblings are not looked at here.
    pugi::xml_node value = elementFrom(root.first_child());
    if (!value) fail("empty property list");
    return value;
}

pugi::xml_node xmlNode(PlistRef ref) {
    // PlistRef carries the node's internal pointer as an integer, which means something only while
    // the document lives.
    return pugi::xml_node(reinterpret_cast<pugi::xml_node_struct*>(static_cast<uintptr_t>(ref.id)));
}

PlistRef xmlRef(pugi::xml_node node) { return PlistRef{reinterpret_cast<uintptr_t>(node.internal_object())}; }

}  // namespace dromlin::plist_readers
