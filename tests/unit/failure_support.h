#pragma once

// How a reading ends, as one string the tests of hostile inputs compare.
#include <functional>
#include <string>

#include "archive/source.h"

namespace dromlin::testing_support {

// How `read` ends: "error: " and the message of an ArchiveError, "unsupported: "
// and what an UnsupportedLayer found, or "" without either.
inline std::string failureOf(const std::function<void()>& read) {
    try {
        read();
    } catch (const ArchiveError& e) {
        return "error: " + e.message;
    } catch (const UnsupportedLayer& e) {
        return "unsupported: " + e.found;
    }
    return "";
}

}  // namespace dromlin::testing_support
