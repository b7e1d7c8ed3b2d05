/*
 * POSIX answers to the host queries. The host system comes from uname and the environment from
 * getenv. The firmware name, root store and proxy queries answer nothing, and the standard streams
 * need no preparing.
 */
#include <unistd.h>
#include <sys/utsname.h>

#include <cstdlib>

#include "platform/system.h"

namespace dromlin {

HostSystem hostSystem() {
    HostSystem sys;
    struct utsname u {};
    // If uname fails, sys keeps its defaults: System::Other and an empty machine.
    if (uname(&u) == 0) {
        sys.system = systemNamed(u.sysname);
        sys.machine = u.machine;
    }
    return sys;
}

std::optional<std::string> getEnv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> firmwareProductName() { return std::nullopt; }

std::string systemRootCertificates() { return ""; }

std::optional<std::string> systemProxyFor(const std::string&) { return std::nullopt; }

void writeText(std::FILE* stream, const std::string& text) {
    // The stream is flushed right after the write, so the text shows at once.
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

bool isTerminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

void prepareStandardStreams() {}

}  // namespace dromlin
