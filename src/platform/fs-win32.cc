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

bool isWritable(const std::string& path) { return _waccess(widen(path).c_str(), 2) == 0; }

std::string temporaryLocation() {
    wchar_t buf[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    return n ? narrow(std::wstring(buf, n)) : ".";
}

// Without MOVEFILE_COPY_ALLOWED, so that another volume shows as such: a
// directory cannot be copied that way, and the caller copies it instead.
bool renameWithin(const std::string& from, const std::string& to) {
    if (MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    DWORD err = GetLastError();
    if (err == ERROR_NOT_SAME_DEVICE) return false;
    throw FsError{"Could not move " + from + " to " + to + ": " + winErrorText(err)};
}

// The user's temporary folder is private to the user; a new directory inherits that.
bool createPrivateDirectory(const std::string& path) {
    if (CreateDirectoryW(widen(path).c_str(), nullptr)) return true;
    DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS) return false;
    throw FsError{winErrorText(err)};
}

OutputFile::OutputFile(const std::string& p) : path(p), fd(-1) {
    fd = _wopen(widen(path).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd < 0) throw FsError{"Could not open " + path + " for writing: " + errnoText(errno)};
}

OutputFile::~OutputFile() {
    if (fd >= 0) _close(fd);
}

void OutputFile::write(const char* data, size_t size) {
    while (size > 0) {
        unsigned chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
        int n = _write(fd, data, chunk);
        if (n < 0) throw FsError{"Could not write " + path + ": " + errnoText(errno)};
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void OutputFile::close() {
    int f = fd;
    fd = -1;
    if (_close(f) != 0) throw FsError{"Could not write " + path + ": " + errnoText(errno)};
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
