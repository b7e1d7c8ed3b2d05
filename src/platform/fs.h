#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace dromlin {

struct FsError : Error {
    explicit FsError(std::string message) : Error(std::move(message), "file system") {}
};

std::string currentDirectory();
bool pathExists(const std::string& path);  // anything there, a dangling link included
bool isDirectory(const std::string& path);
bool isWritable(const std::string& path);  // asks the system; writes nothing
std::string joinPath(const std::string& a, const std::string& b);
std::string joinPath(const std::string& root, const std::vector<std::string>& names);  // `root` itself for none
std::string absolutePath(const std::string& path);
std::string fileName(const std::string& path);           // the last name of a path
std::string parentPath(const std::string& path);         // "" for a bare name
std::string nativeSeparators(const std::string& path);   // '\\' for '/' on Windows
std::string fileExtension(const std::string& name);      // ".gz" of "a.tar.gz"; "" of ".profile"

// Removes whatever is at `path`; a symbolic link is removed, never followed.
void removeTree(const std::string& path);  // throws FsError
void createDirectories(const std::string& path);  // throws FsError
// One directory, its parent already there; nothing to do when it exists as a directory.
void createDirectory(const std::string& path);  // throws FsError with the system's text alone
bool isRegularFile(const std::string& path);  // a link to one counts
uint64_t fileSize(const std::string& path);   // throws FsError
// One entry found under a directory; links are not followed.
struct TreeEntry {
    enum Kind { File, Directory, Symlink, Other };
    std::vector<std::string> path;  // names from the directory down
    Kind kind = Other;
    uint64_t size = 0;  // a file's
};
// What is directly in `dir`, in the order of the names, each `path` a single name.
// An entry, or the directory, that cannot be read is an FsError naming it.
std::vector<TreeEntry> listDirectory(const std::string& dir);  // throws FsError
// Everything under `dir`, directory by directory from the top: the entries of
// one directory together, in the order of their names, then those of each
// directory in it, in that order. Links are not followed; the same error rule.
std::vector<TreeEntry> listTree(const std::string& dir);  // throws FsError

// A rename, or a copy and delete across file systems.
void movePath(const std::string& from, const std::string& to);  // throws FsError
// A file's bytes into `to`, created or replaced.
void copyFile(const std::string& from, const std::string& to);  // throws FsError

// A new directory only its owner can use, in the temporary location the
// environment names, called `prefix` plus 8 characters of [a-z0-9_]. Absolute.
std::string makeScratchDirectory(const std::string& prefix);  // throws FsError

// The platform's halves of makeScratchDirectory: where temporary files go, and
// creating one private directory (false when the name is taken; throws otherwise).
std::string temporaryLocation();
bool createPrivateDirectory(const std::string& path);  // throws FsError
// The system's close of a descriptor of OutputFile or InputFile: the system's text of its failure, or nothing.
std::optional<std::string> closeDescriptor(int fd);
// movePath's rename: false when `to` is on another file system (throws FsError otherwise).
bool renameWithin(const std::string& from, const std::string& to);

// Removes the directory tree when it goes out of scope.
struct ScratchDirectory {
    explicit ScratchDirectory(const std::string& prefix) : path(makeScratchDirectory(prefix)) {}
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    std::string path;
};

// The names directly under `dir` (listDirectory's, in their order).
std::vector<std::string> directoryNames(const std::string& dir);  // throws FsError
// A value that orders modification times.
int64_t modificationTime(const std::string& path);  // throws FsError

// Eight characters of [a-z0-9_], fresh each time: names that other processes do not pick.
std::string randomName();

// A file written from the start, or with `append` after what it holds;
// errors carry the system's text.
struct OutputFile {
    explicit OutputFile(const std::string& path, bool append = false);  // throws FsError
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    void write(const char* data, size_t size);  // throws FsError
    void close();                               // throws FsError
    std::string path;
    int fd;
};

// A file read at any offset; errors carry the system's text.
struct InputFile {
    explicit InputFile(const std::string& path);  // throws FsError
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    uint64_t size() const;  // throws FsError
    // Exactly `n` bytes at `offset`; a file shorter than that is an FsError too.
    void readAt(uint64_t offset, char* out, size_t n) const;  // throws FsError
    std::string path;
    int fd;
};

// An advisory lock on a file, held against other processes, on local file
// systems and network shares alike (fcntl record locks, LockFileEx). The
// system drops it when the holder ends, however it ends, so no lock outlives
// a dead process. Creates the file when missing; with `removed_when_released`
// the file goes with its last holder, and a lock taken on a file that is no
// longer at `path` is given up for the one that is.
struct FileLock {
    explicit FileLock(const std::string& path, bool removed_when_released = false);  // throws FsError
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    // Takes the lock without waiting; false while someone else holds it. A file
    // system that cannot lock at all is an FsError.
    bool tryLock();
    std::string path;
    intptr_t handle;  // a descriptor, or a Windows HANDLE; -1 while none is open
    bool removed_when_released;
    bool held = false;
};

// The lock at `path`, taken: when another process holds it, `on_wait` is
// called once and the lock is polled for, so that an interrupt ends the wait
// (Interrupted).
std::unique_ptr<FileLock> takeLock(const std::string& path, bool removed_when_released,
                                   const std::function<void()>& on_wait);  // throws FsError

// Bytes free to an unprivileged writer on the file system that holds `path`.
uint64_t freeSpace(const std::string& path);  // throws FsError

// The largest file the file system that holds `path` can keep, where it is
// known to be small (FAT: 4 GiB less one byte); nothing otherwise.
std::optional<uint64_t> largestFileSize(const std::string& path);  // throws FsError
constexpr uint64_t FAT_LARGEST_FILE = (uint64_t{1} << 32) - 1;

// Sets a file's or directory's modification time, in seconds since 1970 UTC.
void setModificationTime(const std::string& path, int64_t seconds);  // throws FsError

// Reads a whole file; throws FsError.
std::string readFile(const std::string& path);

}  // namespace dromlin
