/*
 * The portable part of the file-system layer, on std::filesystem, leaving the platform-specific
 * steps (temporary location, private directory, rename, descriptor close, the file and lock types)
 * to the platform files. Paths cross as UTF-8 through toPath and pathText. Most calls take an
 * error_code and turn a failure into FsError naming the path; pathExists, isDirectory and
 * isRegularFile answer false instead. listTree is built from listDirectory, movePath from
 * renameWithin, makeScratchDirectory from temporaryLocation, randomName and
 * createPrivateDirectory, and takeLock polls FileLock::tryLock between interruptible pauses.
 */
#include "platform/fs.h"

#include <algorithm>
#include <filesystem>
#include <random>

#include "platform/signals.h"

namespace dromlin {

namespace fs = std::filesystem;

namespace {

// Paths from and to the UTF-8 text used everywhere else (a plain std::string
// would pass through the ANSI code page on Windows).
fs::path toPath(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string pathText(const fs::path& path) {
    // The UTF-8 bytes are copied one for one into std::string, with no further conversion.
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

// Without an error_code, current_path throws std::filesystem::filesystem_error, not FsError.
std::string currentDirectory() { return pathText(fs::current_path()); }

bool pathExists(const std::string& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts; an error leaves a status
    // that does not exist, hence false.
    return fs::exists(fs::symlink_status(toPath(path), ec));
}

bool isDirectory(const std::string& path) {
    std::error_code ec;
    // Follows links; an error gives false.
    return fs::is_directory(toPath(path), ec);
}

// An absolute `b` replaces `a` entirely: joinPath("/x", "/y") gives "/y".
std::string joinPath(const std::string& a, const std::string& b) { return pathText(toPath(a) / toPath(b)); }

std::string joinPath(const std::string& root, const std::vector<std::string>& names) {
    fs::path path = toPath(root);
    for (const std::string& name : names) path /= toPath(name);
    return pathText(path);
}

std::string absolutePath(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::absolute(toPath(path), ec);
    // When the path cannot be made absolute, it is returned unchanged.
    return ec ? path : pathText(p);
}

std::string fileName(const std::string& path) { return pathText(toPath(path).filename()); }

std::string parentPath(const std::string& path) { return pathText(toPath(path).parent_path()); }

std::string nativeSeparators(const std::string& path) { return pathText(toPath(path).make_preferred()); }

std::string fileExtension(const std::string& name) { return pathText(toPath(name).extension()); }

namespace {

// remove_all deletes a symbolic link itself, not what it points to. Unpacked
// trees can hold directories without write permission: grant it and retry.
void removeAll(const std::string& text, std::error_code& ec) {
    fs::path path = toPath(text);
    // The first attempt; only a real directory that fails it gets the permission pass below.
    fs::remove_all(path, ec);
    std::error_code walk_ec;
    // A link or a file that fails to go keeps its first error.
    if (!ec || !fs::is_directory(fs::symlink_status(path, walk_ec))) return;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, walk_ec);
    // Each subdirectory gains owner permissions before the iterator enters it, so a directory
    // without read or search permission can still be walked; walking stops at the first error.
    for (fs::recursive_directory_iterator it(path, walk_ec), end; !walk_ec && it != end; it.increment(walk_ec)) {
        std::error_code perm_ec;
        if (it->is_directory(perm_ec) && !it->is_symlink(perm_ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, perm_ec);
    }
    // The result is that of the second attempt alone.
    ec.clear();
    fs::remove_all(path, ec);
}

}  // namespace

void removeTree(const std::string& path) {
    std::error_code ec;
    removeAll(path, ec);
    if (ec) throw FsError{"Could not remove " + path + ": " + ec.message()};
}

void createDirectories(const std::string& path) {
    std::error_code ec;
    // A directory already there is no error.
    fs::create_directories(toPath(path), ec);
    if (ec) throw FsError{"Could not create directory " + path + ": " + ec.message()};
}

void createDirectory(const std::string& path) {
    std::error_code ec;
    fs::create_directory(toPath(path), ec);
    // The message carries the system's text alone; the caller adds the path.
    if (ec) throw FsError{ec.message()};
}

bool isRegularFile(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(toPath(path), ec);
}

uint64_t fileSize(const std::string& path) {
    std::error_code ec;
    // Follows links; a directory is an error.
    uintmax_t n = fs::file_size(toPath(path), ec);
    if (ec) throw FsError{"Could not read the size of " + path + ": " + ec.message()};
    return static_cast<uint64_t>(n);
}

std::vector<TreeEntry> listDirectory(const std::string& dir) {
    std::vector<TreeEntry> entries;
    std::error_code ec;
    // The loop ends once ec is set, and the check after it reports the directory.
    for (fs::directory_iterator it(toPath(dir), ec), end; !ec && it != end; it.increment(ec)) {
        // Built per entry so that the message names the entry that failed.
        auto unreadable = [&] { return FsError{"Could not read " + pathText(it->path()) + ": " + ec.message()}; };
        TreeEntry entry;
        entry.path = {pathText(it->path().filename())};
        // A link is Symlink even when it points to a directory, so walkInto never descends through
        // one.
        fs::file_status st = it->symlink_status(ec);
        if (ec) throw unreadable();
        if (fs::is_symlink(st)) entry.kind = TreeEntry::Symlink;
        else if (fs::is_directory(st)) entry.kind = TreeEntry::Directory;
        else if (fs::is_regular_file(st)) entry.kind = TreeEntry::File;
        // Only files get a size; the others keep 0.
        if (entry.kind == TreeEntry::File) entry.size = static_cast<uint64_t>(it->file_size(ec));
        if (ec) throw unreadable();
        entries.push_back(std::move(entry));
    }
    if (ec) throw FsError{"Could not read " + dir + ": " + ec.message()};
    std::sort(entries.begin(), entries.end(),
              [](const TreeEntry& a, const TreeEntry& b) { return a.path.front() < b.path.front(); });
    return entries;
}

namespace {

// A path's length bounds the depth.
void walkInto(const std::string& dir, const std::vector<std::string>& above, std::vector<TreeEntry>& out) {
    size_t first = out.size();
    // This directory's entries go first, each prefixed with the names above it.
    for (TreeEntry& entry : listDirectory(dir)) {
        entry.path.insert(entry.path.begin(), above.begin(), above.end());
        out.push_back(std::move(entry));
    }
    size_t last = out.size();
    // Indexes, and the copy `here`, because the recursion appends to `out` and may move its
    // elements. A directory holding a/ and b.txt, with c in a, gives [a], [b.txt], [a, c].
    for (size_t i = first; i < last; ++i) {
        if (out[i].kind != TreeEntry::Directory) continue;
        std::vector<std::string> here = out[i].path;
        walkInto(joinPath(dir, here.back()), here, out);
    }
}

}  // namespace

std::vector<TreeEntry> listTree(const std::string& dir) {
    std::vector<TreeEntry> entries;
    walkInto(dir, {}, entries);
    return entries;
}

void movePath(const std::string& from, const std::string& to) {
    // False only for another file system; other failures have already thrown.
    if (renameWithin(from, to)) return;
    std::error_code ec;
    fs::path src = toPath(from), dst = toPath(to);
    // Across file systems: copy, then delete the original.
    // Links are copied as links: one in an unpacked tree must not pull in what it points to.
    const auto options =
        fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks;
    // Recursive copies a directory's contents, overwrite_existing replaces files already at `to`,
    // and copy_symlinks copies links as links.
    fs::copy(src, dst, options, ec);
    if (ec) {
        std::error_code ignored;
        // A failed copy leaves no partial tree at `to`; the original stays whole.
        fs::remove_all(dst, ignored);
        throw FsError{"Could not copy " + from + " to " + to + ": " + ec.message()};
    }
    // The original goes only once the whole copy is there; if removal fails, both remain.
    fs::remove_all(src, ec);
    if (ec) throw FsError{"Could not remove " + from + ": " + ec.message()};
}

void copyFile(const std::string& from, const std::string& to) {
    std::error_code ec;
    // Without overwrite_existing, an existing `to` would be an error.
    fs::copy_file(toPath(from), toPath(to), fs::copy_options::overwrite_existing, ec);
    if (ec) throw FsError{"Could not copy " + from + " to " + to + ": " + ec.message()};
}

std::string randomName() {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    // Seeded once from random_device; every call shares the generator.
    static std::mt19937 gen(std::random_device{}());
    // The alphabet has 37 characters plus its NUL, so sizeof minus 2 is 36, the index of "_".
    std::uniform_int_distribution<int> pick(0, sizeof alphabet - 2);
    std::string name;
    for (int i = 0; i < 8; ++i) name.push_back(alphabet[pick(gen)]);
    return name;
}

std::vector<std::string> directoryNames(const std::string& dir) {
    std::vector<std::string> names;
    // Each listDirectory entry's path is one name.
    for (const TreeEntry& e : listDirectory(dir)) names.push_back(e.path.front());
    return names;
}

int64_t modificationTime(const std::string& path) {
    std::error_code ec;
    fs::file_time_type t = fs::last_write_time(toPath(path), ec);
    if (ec) throw FsError{"Could not read the time of " + path + ": " + ec.message()};
    // Ticks of the library's file clock, whose epoch and unit the library chooses: values compare
    // with each other but are not seconds since 1970.
    return static_cast<int64_t>(t.time_since_epoch().count());
}

std::string makeScratchDirectory(const std::string& prefix) {
    // Made absolute so the returned path survives a change of the current directory.
    std::string base = absolutePath(temporaryLocation());
    try {
        // Up to 100 names; only a taken name moves on to the next, other failures end at once.
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string path = joinPath(base, prefix + randomName());
            if (createPrivateDirectory(path)) return path;
        }
    } catch (const FsError& e) {
        throw FsError{"Could not create a temporary directory in " + base + ": " + e.message};
    }
    throw FsError{"Could not create a temporary directory in " + base + ": every name tried exists"};
}

namespace {
// Four tries a second at most.
constexpr int LOCK_POLL_MS = 250;
}

std::unique_ptr<FileLock> takeLock(const std::string& path, bool removed_when_released,
                                   const std::function<void()>& on_wait) {
    auto lock = std::make_unique<FileLock>(path, removed_when_released);
    // One try before `on_wait`, so an uncontended lock reports nothing.
    if (lock->tryLock()) return lock;
    on_wait();
    // Polled, not waited for: a blocking lock would not give way to Ctrl-C.
    for (;;) {
        // Each round pauses, then lets an interrupt end the wait before the next try.
        pauseUnlessInterrupted(LOCK_POLL_MS);
        throwIfInterrupted();
        if (lock->tryLock()) return lock;
    }
}

OutputFile::~OutputFile() {
    if (fd >= 0) closeDescriptor(fd);
}

// The file is written only once it is closed without an error: a full disk may show only here.
void OutputFile::close() {
    int f = fd;
    // Cleared first so the destructor does not close the descriptor again when closing fails.
    fd = -1;
    if (std::optional<std::string> error = closeDescriptor(f)) throw FsError{"Could not write " + path + ": " + *error};
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ec;
    // Errors are ignored, as a destructor must not throw; what cannot be removed stays.
    removeAll(path, ec);
}

}  // namespace dromlin
