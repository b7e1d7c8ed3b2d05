#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dromlin {

struct XmlError {
    std::string message;
};

// The text of the first child node of the first element named `name`, in
// document order; nothing when there is no such element or it has no child.
// The encoding comes from the document. Throws XmlError on malformed XML.
std::optional<std::string> firstElementChildText(const std::string& document, const std::string& name);

// An element as the document holds it: its attributes in document order, and
// its own text, the text and CDATA nodes directly inside it joined.
struct XmlElement {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string text;
};

// Every element whose name is one of `names`, in document order, entities
// decoded. Throws XmlError on malformed XML.
std::vector<XmlElement> findElements(const std::string& document, const std::vector<std::string>& names);

}  // namespace dromlin
