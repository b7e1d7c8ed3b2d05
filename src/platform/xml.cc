/*
 * Parses an XML string with pugixml and either converts its root element into an owned XmlElement
 * tree or scans the document for elements by name without building one. Every entry point loads
 * through loadDocument, so malformed input always becomes an XmlError with pugixml's description
 * and byte offset. parseXml recurses and counts depth. firstElementChildText and findElements walk
 * the nodes iteratively in document order through nextInDocument, so their stack use does not grow
 * with nesting. childElement and attributeValue only search an already converted tree.
 */
#include "platform/xml.h"

#include <pugixml.hpp>

namespace dromlin {

namespace {

pugi::xml_document loadDocument(const std::string& document) {
    pugi::xml_document doc;
    pugi::xml_parse_result result =
        doc.load_buffer(document.data(), document.size(), pugi::parse_default, pugi::encoding_auto);
    if (!result)
        throw XmlError{std::string(result.description()) + " at offset " + std::to_string(result.offset)};
    return doc;
}

void convert(pugi::xml_node node, int depth, int max_depth, XmlElement& out) {
    // Checked before anything is copied: the root is depth 1, so with max_depth 2 a grandchild of
    // the root (depth 3) aborts the whole conversion.
    if (depth > max_depth) throw XmlError{"elements nested more than " + std::to_string(max_depth) + " deep"};
    out.name = node.name();
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
        out.attributes.emplace_back(a.name(), a.value());
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        // Text and CDATA children are joined in order and comments are skipped, so <a>x<b/>y</a>
        // gives text "xy" and one child b.
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            out.text += child.value();
        } else if (child.type() == pugi::node_element) {
            // The child is built in place through back(); the recursion changes only that child's
            // own vector, so the reference stays valid.
            out.children.emplace_back();
            convert(child, depth + 1, max_depth, out.children.back());
        }
    }
}

// The node after `node` in document order (depth-first pre-order), without recursion.
pugi::xml_node nextInDocument(pugi::xml_node node) {
    // Climbing from a last child up past the document node yields a null node, which ends the
    // callers' loops.
    if (node.first_child()) return node.first_child();
    while (node && !node.next_sibling()) node = node.parent();
    return node ? node.next_sibling() : node;
}

}  // namespace

XmlElement parseXml(const std::string& document, int max_depth) {
    pugi::xml_document doc = loadDocument(document);
    pugi::xml_node root = doc.document_element();
    // A document without any element is refused here instead of converting a null node.
    if (!root) throw XmlError{"no root element"};
    XmlElement out;
    convert(root, 1, max_depth, out);
    return out;
}

const XmlElement* childElement(const XmlElement& element, const std::string& name) {
    // Linear scan; with duplicate names the first in document order wins.
    for (const XmlElement& child : element.children)
        if (child.name == name) return &child;
    return nullptr;
}

std::optional<std::string> attributeValue(const XmlElement& element, const std::string& name) {
    // Also first match; the value is returned as a copy.
    for (const auto& [key, value] : element.attributes)
        if (key == name) return value;
    return std::nullopt;
}

std::optional<std::string> firstElementChildText(const std::string& document, const std::string& name) {
    pugi::xml_document doc = loadDocument(document);
    pugi::xml_node node = doc.first_child();
    while (node) {
        // Pre-order, so an outer element is found before an inner one of the same name.
        if (node.type() == pugi::node_element && name == node.name()) {
            pugi::xml_node child = node.first_child();
            // Both <v/> and <v></v> have no child node and give nothing.
            if (!child) return std::nullopt;
            // The text of the first child node: its own value for text, its text content otherwise.
            if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) return std::string(child.value());
            // The first child is an element: all text under it is gathered in pre-order, so
            // <v><b>1<i>2</i></b>3</v> gives "12", and "3", a sibling of b, is left out.
            std::string text;
            for (pugi::xml_node n = child.first_child(); n;) {
                if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) text += n.value();
                if (n.first_child()) {
                    n = n.first_child();
                    continue;
                }
                while (n && n != child && !n.next_sibling()) n = n.parent();
                if (!n || n == child) break;
                n = n.next_sibling();
            }
            // May be an empty string, unlike nothing, when the child element holds no text.
            return text;
        }
        node = nextInDocument(node);
    }
    return std::nullopt;
}

std::vector<XmlElement> findElements(const std::string& document, const std::vector<std::string>& names) {
    pugi::xml_document doc = loadDocument(document);
    std::vector<XmlElement> found;
    // A matching element nested in another matching one is reported too, after the outer.
    for (pugi::xml_node node = doc.first_child(); node; node = nextInDocument(node)) {
        if (node.type() != pugi::node_element) continue;
        bool wanted = false;
        for (const std::string& name : names) wanted = wanted || name == node.name();
        if (!wanted) continue;
        // Child elements are left out; only the element's own text is collected.
        XmlElement element{node.name(), {}, "", {}};
        for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
            element.attributes.emplace_back(a.name(), a.value());
        for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
            if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) element.text += child.value();
        found.push_back(std::move(element));
    }
    return found;
}

}  // namespace dromlin
