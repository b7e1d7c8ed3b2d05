#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs.h"
#include "platform/system.h"

namespace dromlin {

namespace {

std::string errnoText(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }

}  // namespace

bool isWritable(const std::string& path) { return access(path.c_str(), W_OK) == 0; }

// The temporary location as the environment names it.
std::string temporaryLocation() {
    for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
        auto v = getEnv(name);
        if (v && !v->empty()) return *v;
    }
    return "/tmp";
}

bool renameWithin(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) == 0) return true;
    int err = errno;
    if (err == EXDEV) return false;
    throw FsError{"Could not move " + from + " to " + to + ": " + std::strerror(err)};
}

bool createPrivateDirectory(const std::string& path) {
    if (mkdir(path.c_str(), 0700) == 0) return true;
    if (errno == EEXIST) return false;
    throw FsError{errnoText(errno)};
}

OutputFile::OutputFile(const std::string& p) : path(p), fd(-1) {
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw FsError{"Could not open " + path + " for writing: " + errnoText(errno)};
}

OutputFile::~OutputFile() {
    if (fd >= 0) ::close(fd);
}

void OutputFile::write(const char* data, size_t size) {
    while (size > 0) {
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
    fd = -1;
    if (::close(f) != 0) throw FsError{"Could not write " + path + ": " + errnoText(errno)};
}

std::string readFile(const std::string& path) {
    int f = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) throw FsError{errnoText(errno)};
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = read(f, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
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
