#pragma once

#include <optional>
#include <string>

#include "platform/system.h"

namespace dromlin {

// -x with the system's tools, for a layer dromlin does not decode itself.

// The system's tool that reads what dromlin does not, when it is there; and
// what the user is told to do when it is not.
std::optional<std::string> fallbackTool(const HostSystem& sys);
std::string whatToInstall(const HostSystem& sys);

// Through the package, its payload and the disk image with 7-Zip, each in the
// scratch directory, or with pkgutil, tar, hdiutil and ditto on macOS, into
// the support folder under `landing_dir`. A failure leaves `landing_dir` as it was.
void extractWithTools(const HostSystem& sys, const std::string& pkg_url, const std::string& pkg_dl_path,
                      const std::string& arc_workdir, const std::string& landing_dir);

}  // namespace dromlin
