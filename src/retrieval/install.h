#pragma once

#include <string>

#include "platform/system.h"

namespace dromlin {

// The Windows install step: unpacks nested archives with 7-Zip until an
// installer turns up, runs it and, once it has succeeded, applies the
// post-install setting; without `keep_files` the landing directory goes
// afterwards. An installer that fails or is cancelled is an InstallError, and
// the files stay.
void installBootCamp(const HostSystem& sys, const std::string& landing_dir, bool keep_files);

}  // namespace dromlin
