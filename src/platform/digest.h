#pragma once

#include <string>

namespace dromlin {

// The SHA-1 of a file's contents in lower-case hex; throws FsError.
std::string sha1OfFile(const std::string& path);

}  // namespace dromlin
