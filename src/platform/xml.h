#pragma once

#include <optional>
#include <string>

namespace dromlin {

struct XmlError {
    std::string message;
};

// The text of the first child node of the first element named `name`, in
// document order; nothing when there is no such element or it has no child.
// The encoding comes from the document. Throws XmlError on malformed XML.
std::optional<std::string> firstElementChildText(const std::string& document, const std::string& name);

}  // namespace dromlin
