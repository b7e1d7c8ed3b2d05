#include "platform/xml.h"

#include <pugixml.hpp>

namespace dromlin {

namespace {

void load(pugi::xml_document& doc, const std::string& document) {
    pugi::xml_parse_result result =
        doc.load_buffer(document.data(), document.size(), pugi::parse_default, pugi::encoding_auto);
    if (!result)
        throw XmlError{std::string(result.description()) + " at offset " + std::to_string(result.offset)};
}

// The node after `node` in document order (depth-first pre-order), without recursion.
pugi::xml_node nextInDocument(pugi::xml_node node) {
    if (node.first_child()) return node.first_child();
    while (node && !node.next_sibling()) node = node.parent();
    return node ? node.next_sibling() : node;
}

}  // namespace

std::optional<std::string> firstElementChildText(const std::string& document, const std::string& name) {
    pugi::xml_document doc;
    load(doc, document);
    pugi::xml_node node = doc.first_child();
    while (node) {
        if (node.type() == pugi::node_element && name == node.name()) {
            pugi::xml_node child = node.first_child();
            if (!child) return std::nullopt;
            // The text of the first child node: its own value for text, its text content otherwise.
            if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) return std::string(child.value());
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
            return text;
        }
        node = nextInDocument(node);
    }
    return std::nullopt;
}

std::vector<XmlElement> findElements(const std::string& document, const std::vector<std::string>& names) {
    pugi::xml_document doc;
    load(doc, document);
    std::vector<XmlElement> found;
    for (pugi::xml_node node = doc.first_child(); node; node = nextInDocument(node)) {
        if (node.type() != pugi::node_element) continue;
        bool wanted = false;
        for (const std::string& name : names) wanted = wanted || name == node.name();
        if (!wanted) continue;
        XmlElement element{node.name(), {}, ""};
        for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
            element.attributes.emplace_back(a.name(), a.value());
        for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
            if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) element.text += child.value();
        found.push_back(std::move(element));
    }
    return found;
}

}  // namespace dromlin
