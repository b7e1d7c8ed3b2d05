/*
 * The Windows half of the file-system layer, on wide-character calls: each UTF-8 path goes through
 * widen, and system text returns through narrow or winErrorText. OutputFile and InputFile keep C
 * runtime descriptors opened binary and not inherited, while readAt and the lock work on the
 * HANDLE behind them. FileLock uses delete-on-close rather than unlinking: with
 * removed_when_released each holder opens the file with FILE_FLAG_DELETE_ON_CLOSE, so closing the
 * last handle removes it, and a lock taken on a file no longer at the path is dropped for a fresh
 * open. Failures a caller acts on return false; others throw FsError.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "platform/fs.h"
#include "platform/win32-text.h"

namespace dromlin {

namespace {

std::string errnoText(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }

}  // namespace

// Mode 2 asks for write permission; a path that does not exist fails.
bool isWritable(const std::string& path) { return _waccess(widen(path).c_str(), 2) == 0; }

std::string temporaryLocation() {
    wchar_t buf[MAX_PATH + 1];
    // Returns the length written without the terminating NUL, or 0 on failure, when the current
    // directory "." is used.
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    return n ? narrow(std::wstring(buf, n)) : ".";
}

// Without MOVEFILE_COPY_ALLOWED, so that another volume shows as such: a
// directory cannot be copied that way, and the caller copies it instead.
bool renameWithin(const std::string& from, const std::string& to) {
    // MOVEFILE_REPLACE_EXISTING replaces a file already at `to`, as rename does on POSIX.
    if (MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    DWORD err = GetLastError();
    if (err == ERROR_NOT_SAME_DEVICE) return false;
    throw FsError{"Could not move " + from + " to " + to + ": " + winErrorText(err)};
}

// The user's temporary folder is private to the user; a new directory inherits that.
bool createPrivateDirectory(const std::string& path) {
    if (CreateDirectoryW(widen(path).c_str(), nullptr)) return true;
    DWORD err = GetLastError();
    // Taken names return false so that makeScratchDirectory draws another.
    if (err == ERROR_ALREADY_EXISTS) return false;
    throw FsError{winErrorText(err)};
}

OutputFile::OutputFile(const std::string& p, bool append) : path(p), fd(-1) {
    // _O_BINARY passes bytes unchanged with no newline translation; _O_NOINHERIT keeps the
    // descriptor from child processes; _S_IWRITE creates the file without the read-only attribute.
    fd = _wopen(widen(path).c_str(), _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT | (append ? _O_APPEND : _O_TRUNC),
                _S_IREAD | _S_IWRITE);
    if (fd < 0) throw FsError{"Could not open " + path + " for writing: " + errnoText(errno)};
}

OutputFile::~OutputFile() {
    if (fd >= 0) _close(fd);
}

void OutputFile::write(const char* data, size_t size) {
    while (size > 0) {
        // _write takes an unsigned count, so at most 1 GiB goes per call: 3 GiB takes three calls.
        unsigned chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
        int n = _write(fd, data, chunk);
        if (n < 0) throw FsError{"Could not write " + path + ": " + errnoText(errno)};
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void OutputFile::close() {
    int f = fd;
    // fd is cleared first so the destructor never closes it again, even when _close throws.
    fd = -1;
    if (_close(f) != 0) throw FsError{"Could not write " + path + ": " + errnoText(errno)};
}

InputFile::InputFile(const std::string& p) : path(p), fd(-1) {
    fd = _wopen(widen(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) throw FsError{"Could not open " + path + ": " + errnoText(errno)};
}

InputFile::~InputFile() {
    if (fd >= 0) _close(fd);
}

uint64_t InputFile::size() const {
    // _filelengthi64 gives -1 on failure, with errno set.
    int64_t n = _filelengthi64(fd);
    if (n < 0) throw FsError{"Could not read " + path + ": " + errnoText(errno)};
    return static_cast<uint64_t>(n);
}

// ReadFile with an offset: no shared file position, as pread.
void InputFile::readAt(uint64_t offset, char* out, size_t n) const {
    // ReadFile needs the HANDLE behind the runtime descriptor.
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    while (n > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        // The offset split into 32-bit halves: 5 GiB, 0x140000000, gives Offset 0x40000000 and
        // OffsetHigh 1.
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        // A DWORD count, capped at 1 GiB per call as in write.
        DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n), got = 0;
        if (!ReadFile(h, out, want, &got, &at)) {
            DWORD err = GetLastError();
            // Reading at or past the end fails with ERROR_HANDLE_EOF; it is taken as zero bytes so
            // that it gives the same short-file error.
            if (err == ERROR_HANDLE_EOF) got = 0;
            else throw FsError{"Could not read " + path + ": " + winErrorText(err)};
        }
        if (got == 0) throw FsError{"Could not read " + path + ": it ends before byte " + std::to_string(offset)};
        out += got;
        n -= got;
        offset += got;
    }
}

namespace {

// Nothing when the file is being deleted by its last holder (the name cannot
// be opened until it is gone).
HANDLE openLockFile(const std::string& path, bool removed) {
    // OPEN_ALWAYS creates the file when missing; all three sharing flags let other holders open it
    // at once, FILE_SHARE_DELETE included, so a delete-on-close handle does not shut them out.
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | (removed ? FILE_FLAG_DELETE_ON_CLOSE : 0), nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    DWORD err = GetLastError();
    // Only in removed mode; an invalid handle tells tryLock to report the lock as not taken.
    if (removed && err == ERROR_ACCESS_DENIED) return INVALID_HANDLE_VALUE;
    throw FsError{"Could not open the lock file " + path + ": " + winErrorText(err)};
}

bool sameFile(HANDLE held, const std::string& path) {
    // Opened with no access rights, which is enough to read the file's identity.
    HANDLE named = CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (named == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    // Volume serial number and file index play the part of device and inode.
    bool same = GetFileInformationByHandle(held, &a) && GetFileInformationByHandle(named, &b) &&
                a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
                a.nFileIndexLow == b.nFileIndexLow;
    CloseHandle(named);
    return same;
}

}  // namespace

FileLock::FileLock(const std::string& p, bool removed)
    : path(p), handle(reinterpret_cast<intptr_t>(openLockFile(p, removed))), removed_when_released(removed) {}

// Closing releases the lock; the last handle of a file opened to be deleted on close removes it.
FileLock::~FileLock() {
    if (reinterpret_cast<HANDLE>(handle) != INVALID_HANDLE_VALUE) CloseHandle(reinterpret_cast<HANDLE>(handle));
}

bool FileLock::tryLock() {
    for (;;) {
        // No handle, after a file being deleted could not be opened or after a stale lock was
        // given up: open the file at the path again.
        if (reinterpret_cast<HANDLE>(handle) == INVALID_HANDLE_VALUE) {
            handle = reinterpret_cast<intptr_t>(openLockFile(path, removed_when_released));
            // Still being deleted: false, and takeLock tries again after its pause.
            if (reinterpret_cast<HANDLE>(handle) == INVALID_HANDLE_VALUE) return false;
        }
        OVERLAPPED at{};
        HANDLE h = reinterpret_cast<HANDLE>(handle);
        // An exclusive lock on one byte at offset 0, without waiting; as every holder locks that
        // same byte, it guards the whole file.
        if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
            DWORD err = GetLastError();
            // Both errors are taken as the lock being held elsewhere.
            if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return false;
            throw FsError{"Could not lock " + path + ": " + winErrorText(err)};
        }
        if (!removed_when_released || sameFile(h, path)) return held = true;
        // Closing drops the lock on the stale file, and the handle is marked invalid so the next
        // round reopens the path.
        CloseHandle(h);
        handle = reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE);
    }
}

uint64_t freeSpace(const std::string& path) {
    ULARGE_INTEGER avail{};
    if (!GetDiskFreeSpaceExW(widen(path).c_str(), &avail, nullptr, nullptr))
        throw FsError{"Could not read the free space of " + path + ": " + winErrorText(GetLastError())};
    // Bytes free to the calling user, as GetDiskFreeSpaceExW reports them.
    return avail.QuadPart;
}

std::optional<uint64_t> largestFileSize(const std::string& path) {
    wchar_t volume[MAX_PATH + 1];
    wchar_t kind[MAX_PATH + 1];
    // GetVolumePathNameW finds the volume root that holds the path; GetVolumeInformationW names
    // that volume's file system.
    if (!GetVolumePathNameW(widen(path).c_str(), volume, MAX_PATH + 1) ||
        !GetVolumeInformationW(volume, nullptr, 0, nullptr, nullptr, nullptr, kind, MAX_PATH + 1))
        throw FsError{"Could not read the file system of " + path + ": " + winErrorText(GetLastError())};
    // "FAT" and "FAT32"; exFAT has no such limit.
    std::wstring name = kind;
    if (name == L"FAT" || name == L"FAT32") return FAT_LARGEST_FILE;
    return std::nullopt;
}

void setModificationTime(const std::string& path, int64_t seconds) {
    // FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened too; FILE_WRITE_ATTRIBUTES is the
    // right SetFileTime needs.
    HANDLE h = CreateFileW(widen(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw FsError{"Could not set the time of " + path + ": " + winErrorText(GetLastError())};
    // 100-nanosecond intervals since 1601-01-01.
    uint64_t ticks = static_cast<uint64_t>(seconds + 11644473600LL) * 10000000ULL;
    FILETIME t{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    // Only the last-write time is set; creation and access times are left alone.
    BOOL ok = SetFileTime(h, nullptr, nullptr, &t);
    // The error is read before CloseHandle, which could change it.
    DWORD err = GetLastError();
    CloseHandle(h);
    if (!ok) throw FsError{"Could not set the time of " + path + ": " + winErrorText(err)};
}

std::string readFile(const std::string& path) {
    int f = _wopen(widen(path).c_str(), _O_RDONLY | _O_BINARY);
    if (f < 0) throw FsError{errnoText(errno)};
    std::string out;
    char buf[65536];
    int n;
    while ((n = _read(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    int err = errno;
    _close(f);
    if (n < 0) throw FsError{errnoText(err)};
    return out;
}

}  // namespace dromlin
