#include <sys/utsname.h>

#include <cstdlib>

#include "platform/system.h"

namespace dromlin {

HostSystem hostSystem() {
    HostSystem sys;
    struct utsname u {};
    if (uname(&u) == 0) {
        sys.os = u.sysname;
        sys.machine = u.machine;
    }
    return sys;
}

std::optional<std::string> getEnv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

}  // namespace dromlin
