#pragma once

#include <string>
#include <vector>

#include "platform/system.h"

namespace dromlin {

// The whole run for the arguments after the program name; returns the exit status.
int runDromlin(const std::vector<std::string>& args, const HostSystem& sys);

}  // namespace dromlin
