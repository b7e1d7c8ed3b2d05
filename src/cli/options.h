#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/http.h"

namespace dromlin {

constexpr const char* VERSION = "0.2.6";

struct Options {
    std::optional<std::vector<std::string>> model;  // absent unless -m was given
    bool install = false;
    std::optional<std::string> output_dir;
    bool keep_files = false;
    std::optional<std::string> product_id;
    bool version = false;
    bool extract_drivers = false;
    bool list = false;
    std::optional<std::string> catalog_url;
    bool by_version = false;
    bool json = false;
    std::optional<std::string> download_cache;
    NetworkPolicy network;  // --timeout and --retries
    std::optional<std::string> windows_media;  // the medium's root; sets extract_drivers
    std::optional<std::string> make_mirror;  // the mirror's directory
    std::optional<std::string> mirror_url;   // where that directory is served
    bool prune = false;
};

struct CommandLine {
    enum Outcome { Run, Help, UsageError };
    Outcome outcome = Run;
    Options opts;
    std::string error;  // the usage error's description
    std::vector<std::string> ignored;  // the arguments that are not options
};

// `args` holds the arguments after the program name.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// The warning for an argument that is not an option.
std::string ignoredArgumentWarning(const std::string& arg);

std::string usageLine();
std::string helpText();

}  // namespace dromlin
