#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace dromlin {

// The systems whose ways dromlin knows; any other is Other.
enum class System { Windows, MacOS, Linux, Other };
// The system a name stands for: "Windows", or the kernel's name as uname(2)
// gives it ("Darwin", "Linux"), in that spelling only.
System systemNamed(const std::string& name);

// What the run needs to know of the system it is on. Built from the real
// system by `hostSystem`; tests pass others in as plain data.
struct HostSystem {
    System system = System::Other;
    std::string machine;  // "AMD64" on 64-bit x86 Windows
    std::string pkgutil = "/usr/sbin/pkgutil";
    std::string tar = "/usr/bin/tar";
    std::string hdiutil = "/usr/bin/hdiutil";
    std::string ditto = "/usr/bin/ditto";
};

HostSystem hostSystem();

std::optional<std::string> getEnv(const std::string& name);
// The same, with a variable set to "" (as a script's unset variable gives it) counted as none.
std::optional<std::string> settingFromEnv(const std::string& name);

// The firmware's (SMBIOS) system product name, which is a Mac's model
// identifier under Boot Camp; nothing where the system does not say, or on
// systems other than Windows.
std::optional<std::string> firmwareProductName();

// The certificates of the system's trusted root store in PEM form, for a
// client that verifies against its own list; empty where that list is not
// the system's own (everywhere but Windows).
std::string systemRootCertificates();

// The proxy the system's settings name for `url` ("http://host:port" and the
// like), or nothing for a direct connection. Only Windows has such settings
// here; the environment's variables are the HTTP client's business.
std::optional<std::string> systemProxyFor(const std::string& url);

// Writes `text` (UTF-8) to `stream` at once, so that a console shows it right.
void writeText(std::FILE* stream, const std::string& text);

// Whether `stream` is a terminal (a console on Windows): progress lines are drawn only there.
bool isTerminal(std::FILE* stream);

// Windows: the standard streams carry bytes unchanged (no CR before LF).
void prepareStandardStreams();

#ifdef _WIN32
// The UTF-16 command line of wmain as UTF-8 strings, program name left out.
std::vector<std::string> argumentsFromUtf16(int argc, wchar_t** argv);
#endif

}  // namespace dromlin
