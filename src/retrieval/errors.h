#pragma once

#include <string>

#include "platform/error.h"

namespace dromlin {

// Why a stage could not finish, worded for the user: the landing directory,
// the download and its digest; the unpacking (-x included); the install.
struct DownloadError : Error {
    explicit DownloadError(std::string message) : Error(std::move(message), "download") {}
};
struct UnpackError : Error {
    explicit UnpackError(std::string message) : Error(std::move(message), "unpack") {}
};
struct InstallError : Error {
    explicit InstallError(std::string message) : Error(std::move(message), "install") {}
};

}  // namespace dromlin
