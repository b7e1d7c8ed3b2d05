#pragma once

#include <string>

#include "platform/system.h"

namespace dromlin {

// The plain unpacking (without -x): the package into `landing_dir` with the
// tools of `sys`, 7-Zip or, on macOS, pkgutil and tar down to the disk image.
// A tool that fails, or a layer it does not leave, is an UnpackError.
void unpackPackage(const HostSystem& sys, const std::string& pkg_dl_path, const std::string& arc_workdir,
                   const std::string& landing_dir);
// The UnpackError that unpackPackage would end with because a tool it starts
// is not there, found before the package is fetched.
void checkUnpackingTools(const HostSystem& sys);

// How macOS's steps take a tool's failure: the plain unpacking ends on it;
// -x's fallback, whose own checks follow, reports it and goes on.
enum class MacToolFailure { Ends, Reported };
// pkgutil --expand, tar, and the disk image moved into `landing_dir`, each
// step announced; a missing layer ends it as `failures` says.
void unpackOnMac(const HostSystem& sys, const std::string& pkg_dl_path, const std::string& arc_workdir,
                 const std::string& landing_dir, MacToolFailure failures);

}  // namespace dromlin
