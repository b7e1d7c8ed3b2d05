#include "retrieval/extract.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "console/console.h"
#include "platform/fs.h"
#include "platform/signals.h"

namespace dromlin {

namespace {

bool isWindowsDevice(std::string stem) {
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* d : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (stem == d) return true;
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
           std::isdigit(static_cast<unsigned char>(stem[3]));
}

std::string windowsName(std::string name) {
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || std::strchr("<>:\"|?*", c)) c = '_';
    for (size_t i = name.size(); i > 0 && (name[i - 1] == '.' || name[i - 1] == ' '); --i) name[i - 1] = '_';
    size_t dot = name.find('.');
    if (isWindowsDevice(name.substr(0, dot))) name.insert(dot == std::string::npos ? name.size() : dot, "_");
    return name;
}

std::string shownPath(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

// The folder's own spelling of a path, so two entries that land on one name are caught.
std::string collisionKey(const std::string& path, const HostSystem& sys) {
    if (sys.os != "Windows" && sys.os != "Darwin") return path;
    std::string key = path;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

// Bytes written of the whole, redrawn in place when the tenth of a percent changes.
struct WriteProgress {
    uint64_t total;
    bool shown;
    uint64_t done = 0;
    int64_t last = -1;

    void add(uint64_t n) {
        done += n;
        if (!shown || total == 0) return;
        int64_t tenths = static_cast<int64_t>(done * 1000 / total);
        if (tenths == last) return;
        last = tenths;
        char buf[96];
        std::snprintf(buf, sizeof buf, "\r%5.1f%% %llu / %llu bytes written", static_cast<double>(tenths) / 10.0,
                      static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
        writeError(buf + std::string(done >= total ? "\n" : ""));
    }
};

void writeFile(const ImageEntry& entry, const std::string& path, WriteProgress& progress) {
    constexpr size_t BLOCK = 1 << 20;
    std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(BLOCK, std::max<uint64_t>(entry.size, 1))));
    OutputFile out(path);
    for (uint64_t at = 0; at < entry.size;) {
        throwIfInterrupted();
        size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), entry.size - at));
        entry.content.read(at, buf.data(), n);
        out.write(buf.data(), n);
        at += n;
        progress.add(n);
    }
    out.close();
}

}  // namespace

std::optional<std::string> safeEntryName(const std::string& name, const HostSystem& sys) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return std::nullopt;
    if (sys.os != "Windows") return name;
    if (name.find('\\') != std::string::npos) return std::nullopt;
    return windowsName(name);
}

uint64_t treeFileBytes(const VolumeTree& tree) {
    uint64_t total = 0;
    for (const ImageEntry& e : tree.entries)
        if (e.kind == ImageEntry::File) total += e.size;
    return total;
}

WrittenTree writeVolumeTree(const VolumeTree& tree, const std::string& dir, const HostSystem& sys) {
    WrittenTree written;
    WriteProgress progress{treeFileBytes(tree), isTerminal(stderr)};
    std::set<std::string> taken;
    std::vector<std::pair<std::string, int64_t>> directory_times;
    for (const ImageEntry& entry : tree.entries) {
        if (entry.kind == ImageEntry::Symlink) {
            ++written.symlinks_left_out;
            continue;
        }
        if (entry.path.empty()) throw ArchiveError{"an entry without a name"};
        std::string path = dir;
        for (const std::string& part : entry.path) {
            std::optional<std::string> safe = safeEntryName(part, sys);
            if (!safe) throw ArchiveError{"refusing the entry " + shownPath(entry.path) + ": its name is not a plain name"};
            path = joinPath(path, *safe);
        }
        if (!taken.insert(collisionKey(path, sys)).second)
            throw ArchiveError{"refusing the entry " + shownPath(entry.path) +
                               ": another entry is already written under that name"};
        if (entry.kind == ImageEntry::Directory) {
            createDirectories(path);
            ++written.directories;
            if (entry.mtime) directory_times.emplace_back(path, *entry.mtime);
            continue;
        }
        writeFile(entry, path, progress);
        if (entry.mtime) setModificationTime(path, *entry.mtime);
        ++written.files;
        written.bytes += entry.size;
    }
    // Writing into a directory changes its time: set them last, the deepest first.
    for (auto it = directory_times.rbegin(); it != directory_times.rend(); ++it)
        setModificationTime(it->first, it->second);
    return written;
}

}  // namespace dromlin
