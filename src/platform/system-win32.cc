#include <windows.h>

#include <cstdlib>

#include "platform/system.h"

namespace dromlin {

HostSystem hostSystem() {
    HostSystem sys;
    sys.os = "Windows";
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64: sys.machine = "AMD64"; break;
        case PROCESSOR_ARCHITECTURE_ARM64: sys.machine = "ARM64"; break;
        case PROCESSOR_ARCHITECTURE_INTEL: sys.machine = "x86"; break;
        default: sys.machine = "unknown"; break;
    }
    return sys;
}

std::optional<std::string> getEnv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

}  // namespace dromlin
