/*
 * Holds platform-independent helpers: an environment setting where an empty value counts as unset,
 * and the mapping from a system name to System.
 */
#include "platform/system.h"

namespace dromlin {

std::optional<std::string> settingFromEnv(const std::string& name) {
    std::optional<std::string> v = getEnv(name);
    if (v && v->empty()) return std::nullopt;
    return v;
}

// The match is exact and case-sensitive, so "linux" or "Windows_NT" give System::Other.
System systemNamed(const std::string& name) {
    if (name == "Windows") return System::Windows;
    if (name == "Darwin") return System::MacOS;
    if (name == "Linux") return System::Linux;
    return System::Other;
}

}  // namespace dromlin
