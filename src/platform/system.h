#pragma once

#include <optional>
#include <string>

namespace dromlin {

// What the run needs to know of the system it is on. Built from the real
// system by `hostSystem`; tests pass other names in as plain data.
struct HostSystem {
    std::string os;       // "Windows", "Darwin" or another name
    std::string machine;  // "AMD64" on 64-bit x86 Windows
    std::string pkgutil = "/usr/sbin/pkgutil";
    std::string tar = "/usr/bin/tar";
    std::string hdiutil = "/usr/bin/hdiutil";
    std::string ditto = "/usr/bin/ditto";
};

HostSystem hostSystem();

std::optional<std::string> getEnv(const std::string& name);

}  // namespace dromlin
