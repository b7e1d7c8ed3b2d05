#pragma once

#include <string>

#include "platform/system.h"

namespace dromlin {

// Names that come from outside (a URL, a disk image) and are given to one
// entry of a directory: the rules that keep them that one entry.

// '/' or NUL, and on Windows '\': a name with one reaches past its directory.
bool hasPathSeparator(const std::string& name, const HostSystem& sys);

// Names one entry directly inside a directory: not "", "." or "..", no separator.
bool isEntryName(const std::string& name, const HostSystem& sys);

// Whether Windows keeps `name` as an ordinary file of its directory: no drive
// prefix or stream (':'), none of <>"|?* or the control characters, no
// trailing dot or blank (which Windows strips), and no device name (CON, PRN,
// AUX, NUL, CONIN$, CONOUT$, COM0-COM9, LPT0-LPT9, in any case, alone or
// with an extension).
bool isPlainWindowsName(const std::string& name);

// `name` made plain for Windows: each character that isPlainWindowsName
// refuses, and each trailing dot and blank, becomes "_", and a device name
// gains a "_" after its stem ("CON.txt" -> "CON_.txt").
std::string plainWindowsName(std::string name);

}  // namespace dromlin
