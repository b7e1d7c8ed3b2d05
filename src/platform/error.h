#pragma once

#include <string>
#include <utility>

namespace dromlin {

// The one base of dromlin's errors: the message, worded for the user (or for
// the caller that puts it in its own words), and the stage it comes from.
// runDromlin catches it once and prints the message. Each room's types say
// their stage; a caller catches the type it can act on.
struct Error {
    Error(std::string message, const char* stage) : message(std::move(message)), stage(stage) {}
    std::string message;
    const char* stage;
};

}  // namespace dromlin
