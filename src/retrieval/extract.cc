/*
 * Puts a disk image's volume tree on disk, and decides what to keep when another tool has unpacked
 * such an image, using the same rules. writeVolumeTree walks the entries in their listed order.
 * Each path component must pass safeEntryName, and the joined path must not repeat an earlier one
 * by collisionKey. Directories are made at once but get their dates only after every file is
 * written, and files are copied block by block into one shared progress count. planToolFolder only
 * works out what to delete and where the volume starts; the caller removes it. Both count symbolic
 * links for reportLeftOutLinks.
 */
#include "retrieval/extract.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>
#include <vector>

#include "console/console.h"
#include "platform/filenames.h"
#include "platform/fs.h"
#include "platform/signals.h"
#include "platform/text.h"

namespace dromlin {

namespace {

// Joins with '/' whatever the host's separator, for messages only: {"a","b"} gives "a/b", and an
// empty vector gives "".
std::string shownPath(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

// The folder's own spelling of a path, so two entries that land on one name are caught.
std::string collisionKey(const std::string& path, const HostSystem& sys) {
    // On Windows and macOS paths are keyed in ASCII lower case, so "Read.me" and "READ.ME" count
    // as one; other systems compare the exact bytes.
    if (sys.system != System::Windows && sys.system != System::MacOS) return path;
    return asciiLower(path);
}

void writeFile(const ImageEntry& entry, const std::string& path, const std::function<void(uint64_t)>& wrote) {
    constexpr size_t BLOCK = 1 << 20;
    // The buffer is at most 1 MiB and never larger than the file: a 300-byte file gets 300 bytes,
    // and an empty one gets 1 byte.
    std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(BLOCK, std::max<uint64_t>(entry.size, 1))));
    // Opened before the loop, so an empty entry still becomes an empty file.
    OutputFile out(path);
    for (uint64_t at = 0; at < entry.size;) {
        // An interrupt stops the copy between blocks, not in the middle of one.
        throwIfInterrupted();
        // The last block is the remainder: a 2.5 MiB file is read as 1, 1 and 0.5 MiB.
        size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), entry.size - at));
        entry.content.read(at, buf.data(), n);
        out.write(buf.data(), n);
        at += n;
        wrote(n);
    }
    out.close();
}

using Path = std::vector<std::string>;

// Matches whole components; an empty prefix matches every path, which is how a plan without a
// volume folder keeps the whole output.
bool startsWith(const Path& path, const Path& prefix) {
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// 7-Zip's names for what a file system keeps for itself: "[SYSTEM]", "[HFS+ Private Data]", "[DELETED]"...
bool isPrivateName(const std::string& name) { return name.size() > 2 && name.front() == '[' && name.back() == ']'; }

}  // namespace

void reportLeftOutLinks(uint64_t count) {
    if (count)
        status("Left out " + std::to_string(count) +
               " symbolic link(s) of the disk image: the folder holds files and folders only.");
}

// A descendant is skipped only when its dropped ancestor came earlier in `output`, so folders must
// be listed before what they hold.
ToolFolder planToolFolder(const std::vector<TreeEntry>& output) {
    ToolFolder plan;
    size_t top_level = 0;
    for (const TreeEntry& e : output) top_level += e.path.size() == 1;
    // A lone folder at the top is the one 7-Zip names after the volume (HFS, APFS): the files start inside it.
    for (const TreeEntry& e : output)
        if (top_level == 1 && e.path.size() == 1 && e.kind == TreeEntry::Directory) plan.top = e.path;
    std::set<Path> present;
    for (const TreeEntry& e : output) present.insert(e.path);
    std::set<Path> dropped;
    // HFS+ keeps hard-linked files in its private folder; 7-Zip writes each link to them as an empty file.
    bool hard_links = false;
    // Set when any file sits directly inside [HFS+ Private Data] at the volume's top; from then on
    // every empty file under the volume is dropped.
    for (const TreeEntry& e : output)
        hard_links = hard_links || (e.kind == TreeEntry::File && e.path.size() == plan.top.size() + 2 &&
                                    startsWith(e.path, plan.top) && e.path[plan.top.size()] == "[HFS+ Private Data]");
    for (const TreeEntry& e : output) {
        if (!startsWith(e.path, plan.top) || e.path == plan.top) continue;
        bool inside_dropped = false;
        // Looks only at ancestors below the volume folder: with top {"V"} and path
        // {"V","a","b","c"} it checks {"V","a","b"}, then {"V","a"}.
        for (Path up = e.path; up.size() > plan.top.size() + 1 && !inside_dropped;) {
            up.pop_back();
            inside_dropped = dropped.count(up) > 0;
        }
        if (inside_dropped) continue;
        const std::string& name = e.path.back();
        // "name:stream" beside "name" is an alternate stream written out as a file of its own.
        size_t colon = name.find(':');
        Path stream_of = e.path;
        stream_of.back() = name.substr(0, colon);
        // A colon at either end does not count, so ":x" and "x:" are kept, while "f.txt:meta" goes
        // when "f.txt" sits in the same folder.
        bool stream = colon != std::string::npos && colon > 0 && colon + 1 < name.size() && present.count(stream_of);
        bool drop = (e.path.size() == plan.top.size() + 1 && isPrivateName(name)) || stream ||
                    e.kind == TreeEntry::Other || e.kind == TreeEntry::Symlink ||
                    (hard_links && e.kind == TreeEntry::File && e.size == 0);
        // Links are counted even though they are dropped, but not those inside a folder already
        // dropped.
        if (e.kind == TreeEntry::Symlink) ++plan.symlinks_left_out;
        if (drop) {
            plan.dropped.push_back(e.path);
            dropped.insert(e.path);
        } else {
            plan.empty = false;
        }
    }
    return plan;
}

std::optional<std::string> safeEntryName(const std::string& name, const HostSystem& sys) {
    if (!isEntryName(name, sys)) return std::nullopt;
    return sys.system == System::Windows ? plainWindowsName(name) : name;
}

uint64_t treeFileBytes(const VolumeTree& tree) {
    uint64_t total = 0;
    for (const ImageEntry& e : tree.entries)
        if (e.kind == ImageEntry::File) total += e.size;
    return total;
}

WrittenTree writeVolumeTree(const VolumeTree& tree, const std::string& dir, const HostSystem& sys) {
    WrittenTree written;
    ProgressLine progress{"written"};
    uint64_t total = treeFileBytes(tree), done = 0;
    auto wrote = [&](uint64_t n) { progress.update(done += n, total); };
    std::set<std::string> taken;
    std::vector<std::pair<std::string, int64_t>> directory_times;
    for (const ImageEntry& entry : tree.entries) {
        // Links are skipped before any name check, so a link with a refused name is counted rather
        // than refused.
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
        // The whole joined path is the key: an entry listed twice, or "A" beside "a" on Windows or
        // macOS, is refused.
        if (!taken.insert(collisionKey(path, sys)).second)
            throw ArchiveError{"refusing the entry " + shownPath(entry.path) +
                               ": another entry is already written under that name"};
        if (entry.kind == ImageEntry::Directory) {
            createDirectories(path);
            ++written.directories;
            if (entry.mtime) directory_times.emplace_back(path, *entry.mtime);
            continue;
        }
        writeFile(entry, path, wrote);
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
