#pragma once

// The install's pieces that its unit tests look at; for install.cc and the tests only.

#include <optional>
#include <string>
#include <vector>

namespace dromlin {

// The first BootCamp64.msi, else BootCamp.msi, directory by directory from `dir` down.
std::optional<std::string> findInstaller(const std::string& dir);  // throws FsError
std::vector<std::string> installerCommand(const std::string& installer, const std::string& logpath);
std::string postInstallRegistryText();
void runInstaller(const std::string& installer);

}  // namespace dromlin
