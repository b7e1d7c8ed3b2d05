/*
 * The POSIX half of the file-system layer: plain descriptors behind OutputFile and InputFile,
 * fcntl record locks behind FileLock, and statvfs and statfs for free space and FAT detection.
 * Failures a caller acts on return false (a rename across file systems, a directory name already
 * taken, a lock held elsewhere); other failures throw FsError, mostly with errnoText's "[Errno N]
 * text". A FileLock's descriptor is the lock itself, since closing it releases the lock, so
 * tryLock trades a descriptor on a removed file for a fresh one on whatever is now at the path.
 */
#include <fcntl.h>
#include <sys/mount.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs.h"
#include "platform/system.h"

namespace dromlin {

namespace {

// The text reads "[Errno ", the number, "] ", then strerror's text; callers pass errno before any
// call that could change it.
std::string errnoText(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }

}  // namespace

// access checks the real user's permission, and a path that does not exist fails it too.
bool isWritable(const std::string& path) { return access(path.c_str(), W_OK) == 0; }

// The temporary location as the environment names it.
std::string temporaryLocation() {
    // The first of TMPDIR, TEMP and TMP that is set and not empty wins; an empty value is skipped.
    for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
        auto v = getEnv(name);
        if (v && !v->empty()) return *v;
    }
    return "/tmp";
}

bool renameWithin(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) == 0) return true;
    // errno is saved before the message is built, since building strings can change it.
    int err = errno;
    // Another file system: movePath then copies and deletes instead.
    if (err == EXDEV) return false;
    throw FsError{"Could not move " + from + " to " + to + ": " + std::strerror(err)};
}

bool createPrivateDirectory(const std::string& path) {
    // Mode 0700, further narrowed by the umask; EEXIST returns false so that makeScratchDirectory
    // draws another name.
    if (mkdir(path.c_str(), 0700) == 0) return true;
    if (errno == EEXIST) return false;
    throw FsError{errnoText(errno)};
}

OutputFile::OutputFile(const std::string& p, bool append) : path(p), fd(-1) {
    // O_CLOEXEC keeps the descriptor from child processes; without append, O_TRUNC empties an
    // existing file.
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
    if (fd < 0) throw FsError{"Could not open " + path + " for writing: " + errnoText(errno)};
}

OutputFile::~OutputFile() {
    if (fd >= 0) ::close(fd);
}

void OutputFile::write(const char* data, size_t size) {
    while (size > 0) {
        // write may take fewer bytes than asked, so the loop advances by what it took; EINTR
        // retries the same bytes.
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FsError{"Could not write " + path + ": " + errnoText(errno)};
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void OutputFile::close() {
    int f = fd;
    // fd is cleared first so the destructor never closes it again, even when close throws.
    fd = -1;
    if (::close(f) != 0) throw FsError{"Could not write " + path + ": " + errnoText(errno)};
}

InputFile::InputFile(const std::string& p) : path(p), fd(-1) {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw FsError{"Could not open " + path + ": " + errnoText(errno)};
}

InputFile::~InputFile() {
    if (fd >= 0) ::close(fd);
}

uint64_t InputFile::size() const {
    struct stat st {};
    if (fstat(fd, &st) != 0) throw FsError{"Could not read " + path + ": " + errnoText(errno)};
    return static_cast<uint64_t>(st.st_size);
}

void InputFile::readAt(uint64_t offset, char* out, size_t n) const {
    while (n > 0) {
        // pread reads at `offset` without moving the descriptor's position, which lets readAt stay
        // const.
        ssize_t got = pread(fd, out, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw FsError{"Could not read " + path + ": " + errnoText(errno)};
        // End of file before `n` bytes: a 100-byte file read with readAt(90, out, 20) gets 10
        // bytes, then pread at 100 returns 0 and this names byte 100.
        if (got == 0) throw FsError{"Could not read " + path + ": it ends before byte " + std::to_string(offset)};
        out += got;
        n -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
}

namespace {

int openLockFile(const std::string& path) {
    // O_RDWR is needed because fcntl takes a write lock only on a descriptor open for writing.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) throw FsError{"Could not open the lock file " + path + ": " + errnoText(errno)};
    return fd;
}

bool sameFile(int fd, const std::string& path) {
    struct stat held {}, named {};
    // Device and inode of the locked descriptor against what the path names now; false when the
    // path is gone or names another file.
    return fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

}  // namespace

FileLock::FileLock(const std::string& p, bool removed) : path(p), handle(openLockFile(p)), removed_when_released(removed) {}

FileLock::~FileLock() {
    // Only a holder unlinks, so the file is never removed under someone else's lock.
    if (held && removed_when_released) unlink(path.c_str());  // a waiter then locks a file that is gone, and reopens
    if (handle >= 0) ::close(static_cast<int>(handle));  // which releases the lock
}

bool FileLock::tryLock() {
    for (;;) {
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
#ifdef F_OFD_SETLK
        // Held by this descriptor, not the whole process: a second holder in the
        // same process waits as another process would.
        int rc = fcntl(static_cast<int>(handle), F_OFD_SETLK, &whole);
#else
        // These locks belong to the process, so a second FileLock on the same file in this process
        // does not wait.
        int rc = fcntl(static_cast<int>(handle), F_SETLK, &whole);
#endif
        if (rc != 0) {
            // POSIX lets a held lock show as either EACCES or EAGAIN.
            if (errno == EACCES || errno == EAGAIN) return false;
            throw FsError{"Could not lock " + path + ": " + errnoText(errno)};
        }
        // A file unlinked by its last holder no longer matches the path; its descriptor is closed,
        // dropping that lock, and the file now at the path (created if missing) is opened and
        // tried.
        if (!removed_when_released || sameFile(static_cast<int>(handle), path)) return held = true;
        ::close(static_cast<int>(handle));
        // Cleared first so that if the reopen throws, the destructor does not close the old
        // descriptor again.
        handle = -1;
        handle = openLockFile(path);
    }
}

uint64_t freeSpace(const std::string& path) {
    struct statvfs st {};
    if (statvfs(path.c_str(), &st) != 0)
        throw FsError{"Could not read the free space of " + path + ": " + errnoText(errno)};
    // Blocks free to unprivileged users times the fragment size: 1000 blocks of 4096 bytes give
    // 4096000.
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

std::optional<uint64_t> largestFileSize(const std::string& path) {
    struct statfs st {};
    if (statfs(path.c_str(), &st) != 0)
        throw FsError{"Could not read the file system of " + path + ": " + errnoText(errno)};
#if defined(__linux__)
    constexpr long MSDOS_MAGIC = 0x4d44;  // vfat and msdos alike
    bool fat = static_cast<long>(st.f_type) == MSDOS_MAGIC;
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__)
    // On these systems statfs names the file system as text.
    std::string kind = st.f_fstypename;
    bool fat = kind == "msdos" || kind == "msdosfs";
#else
    // An unknown platform reports no limit.
    bool fat = false;
#endif
    if (fat) return FAT_LARGEST_FILE;
    return std::nullopt;
}

void setModificationTime(const std::string& path, int64_t seconds) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    // UTIME_OMIT leaves the access time as it is; only the modification time is set, in whole
    // seconds.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = 0;
    // AT_SYMLINK_NOFOLLOW sets the time of a link itself, not of its target.
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw FsError{"Could not set the time of " + path + ": " + errnoText(errno)};
}

std::string readFile(const std::string& path) {
    int f = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // readFile's errors carry only errnoText, without the path.
    if (f < 0) throw FsError{errnoText(errno)};
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = read(f, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved before close, which could change it.
            int err = errno;
            ::close(f);
            throw FsError{errnoText(err)};
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(f);
    return out;
}

}  // namespace dromlin
