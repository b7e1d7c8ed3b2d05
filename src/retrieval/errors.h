#pragma once

#include <string>

namespace dromlin {

// Why a stage could not finish, worded for the user: the landing directory,
// the download and its digest; the unpacking (-x included); the install.
struct DownloadError {
    std::string message;
};
struct UnpackError {
    std::string message;
};
struct InstallError {
    std::string message;
};

}  // namespace dromlin
