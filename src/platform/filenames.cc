#include "platform/filenames.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace dromlin {

namespace {

bool isWindowsReserved(unsigned char c) { return c < 0x20 || std::strchr("<>:\"|?*", c); }

bool isDotOrBlank(char c) { return c == '.' || c == ' '; }

// Where the stem ends that Windows compares with its device names.
size_t stemEnd(const std::string& name) { return std::min(name.find('.'), name.size()); }

// Windows opens the device for such a stem whatever extension follows, blanks before it ignored.
bool isWindowsDevice(std::string stem) {
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* d : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (stem == d) return true;
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
           stem[3] >= '0' && stem[3] <= '9';
}

}  // namespace

bool hasPathSeparator(const std::string& name, const HostSystem& sys) {
    return name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
           (sys.system == System::Windows && name.find('\\') != std::string::npos);
}

bool isEntryName(const std::string& name, const HostSystem& sys) {
    return !name.empty() && name != "." && name != ".." && !hasPathSeparator(name, sys);
}

bool isPlainWindowsName(const std::string& name) {
    if (name.empty() || isDotOrBlank(name.back())) return false;
    for (unsigned char c : name)
        if (isWindowsReserved(c)) return false;
    return !isWindowsDevice(name.substr(0, stemEnd(name)));
}

std::string plainWindowsName(std::string name) {
    for (char& c : name)
        if (isWindowsReserved(static_cast<unsigned char>(c))) c = '_';
    for (size_t i = name.size(); i > 0 && isDotOrBlank(name[i - 1]); --i) name[i - 1] = '_';
    size_t stem = stemEnd(name);
    if (!isWindowsDevice(name.substr(0, stem))) return name;
    // Built by appending: gcc 12 at -O3 warns falsely about insert() here.
    std::string marked(name, 0, stem);
    marked.push_back('_');
    marked.append(name, stem, std::string::npos);
    return marked;
}

}  // namespace dromlin
