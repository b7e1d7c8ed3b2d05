#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/system.h"

namespace dromlin {

// 7-Zip: where it is on each system, its command lines, which of its exit
// statuses pass, and what the user is told to do without it. Its failures
// are UnpackErrors.

// Windows: 7z.exe under "ProgramFiles"; elsewhere 7z, found on the search path.
std::string sevenzipProgram(const HostSystem& sys);
// Where 7-Zip is on Windows, from "ProgramFiles".
std::string sevenzipBinary();
// 7-Zip installed where `sys` starts it from: its path, or nothing.
std::optional<std::string> installedSevenzip(const HostSystem& sys);
// "install 7-Zip (...) and run dromlin again", for a system other than macOS.
std::string sevenzipInstallAdvice(const HostSystem& sys);

// The plain unpacking of the package into `out_dir`: on Windows the program
// must be there, and the command is announced.
void sevenzipUnpackPackage(const HostSystem& sys, const std::string& package, const std::string& out_dir);
// The UnpackError of that unpacking when 7-Zip is not there, before anything is fetched for it.
void checkSevenzipForPackage(const HostSystem& sys);

// One archive into `out_dir`, announced; a failing status is worded
// "<failure>: <command> exited N.".
void sevenzipExtract(const HostSystem& sys, const std::string& archive, const std::string& out_dir,
                     const std::string& failure = "Command failure");

// Opens the archives nested under `roots` (in order, each top-down) with 7-Zip
// into `out_dir`, one at a time, until `wanted` finds what it looks for, and
// returns that; nothing when no archive is left to open.
std::optional<std::string> unpackNested(const HostSystem& sys, const std::vector<std::string>& roots,
                                        const std::string& out_dir,
                                        const std::function<std::optional<std::string>()>& wanted);

}  // namespace dromlin
