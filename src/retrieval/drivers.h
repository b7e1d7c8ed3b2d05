#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "archive/source.h"
#include "platform/system.h"

namespace dromlin {

// -x by dromlin itself: the package's layers read down to the Windows support files.

constexpr const char* WINDOWS_SUPPORT_DIR = "WindowsSupport";

// How dromlin's own reading of -x ended: the folder written, or a well-formed
// layer that it does not decode, as UnsupportedLayer found it ("a pbzx payload
// (...)"), which only the system's tools can go on from.
struct DriversOutcome {
    std::optional<std::string> needs_tool_for;
};
// Reads the package, its payload, the disk image and its file system, and
// writes the image's files into WINDOWS_SUPPORT_DIR under `landing_dir`, which
// then holds nothing else; the disk image stays in `arc_workdir`. When it
// needs a tool, or fails, `landing_dir` and `arc_workdir` are left as they
// were. `pkg_url` names the package in messages; a damaged layer is an UnpackError.
DriversOutcome extractDrivers(const HostSystem& sys, const std::string& pkg_url, const std::string& pkg_dl_path,
                              const std::string& arc_workdir, const std::string& landing_dir);
// Where extractDriversInto writes the image's files, and what it asks of them first.
struct SupportTarget {
    std::string dir;    // made, written, and removed again unless the reading ends well
    std::string shown;  // how the lines name it
    // Refusals that depend on the image's files, after the free-space check and before anything is written.
    std::function<void(const VolumeTree&)> before_writing;
};
// extractDrivers' reading into `target`; it says nothing of the folder once written.
DriversOutcome extractDriversInto(const HostSystem& sys, const std::string& pkg_url, const std::string& pkg_dl_path,
                                  const std::string& arc_workdir, const SupportTarget& target);

// The last line of -x, by dromlin itself or by the tools.
void announceSupportFolder(const std::string& support_dir);
// A DownloadError unless `dir` has `needed` bytes free for the support folder.
// The folder is never smaller than its compressed package, so -x asks this of
// the package's size before the download as well.
// `earlier` as checkFreeSpace takes it.
void checkRoomForFiles(const std::string& dir, const std::string& pkg_url, uint64_t needed,
                       const std::string& earlier = "");

}  // namespace dromlin
