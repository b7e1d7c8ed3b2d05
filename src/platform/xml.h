#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace dromlin {

struct XmlError : Error {
    explicit XmlError(std::string message) : Error(std::move(message), "XML") {}
};

// The text of the first child node of the first element named `name`, in
// document order; nothing when there is no such element or it has no child.
// The encoding comes from the document. Throws XmlError on malformed XML.
std::optional<std::string> firstElementChildText(const std::string& document, const std::string& name);

// An element of a parsed document: its attributes in document order, its own
// text (its text and CDATA children joined, without those of its children) and
// its child elements.
struct XmlElement {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string text;
    std::vector<XmlElement> children;
};

// The document's root element with everything in it. Elements nested deeper
// than `max_depth` (the root being 1) are refused. Throws XmlError.
XmlElement parseXml(const std::string& document, int max_depth);

// The first child element named `name`, or null.
const XmlElement* childElement(const XmlElement& element, const std::string& name);
// The value of the attribute `name`, or nothing.
std::optional<std::string> attributeValue(const XmlElement& element, const std::string& name);

// Every element whose name is one of `names`, in document order, entities
// decoded, each without its child elements. Throws XmlError on malformed XML.
std::vector<XmlElement> findElements(const std::string& document, const std::vector<std::string>& names);

}  // namespace dromlin
