#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/system.h"

namespace dromlin {

// The shape of a Mac model identifier, as distributions list the supported ones.
constexpr const char* SUPPORTED_MODEL_PATTERN = "([a-zA-Z]{4,12}[1-9]{1,2},[1-6])";

// Why the machine's model could not be asked, worded for the user.
struct ModelError : Error {
    explicit ModelError(std::string message) : Error(std::move(message), "model") {}
};

// Runs `cmd` without a shell and returns its standard output as raw bytes;
// a command that cannot be started is a ModelError.
std::string getCommandOutput(const std::vector<std::string>& cmd);

// The machine's model identifier as its inventory tool reports it, or nothing.
std::optional<std::string> getMachineModel(const HostSystem& sys);

// The two inventory formats, apart from running the tools.
std::optional<std::string> modelFromWmicXml(const std::string& output);
std::optional<std::string> modelFromSystemProfiler(const std::string& output);
// The firmware's system vendor and product name as Linux shows them (each
// file's text, its line end included): the product name when the vendor is
// Apple and the name is a whole model identifier.
std::optional<std::string> modelFromDmi(const std::string& sys_vendor, const std::string& product_name);

}  // namespace dromlin
