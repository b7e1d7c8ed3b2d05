#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <memory>

#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/win32-text.h"

namespace dromlin {

namespace {

struct Algorithm {
    BCRYPT_ALG_HANDLE h = nullptr;
    ~Algorithm() {
        if (h) BCryptCloseAlgorithmProvider(h, 0);
    }
};

struct Hash {
    BCRYPT_HASH_HANDLE h = nullptr;
    ~Hash() {
        if (h) BCryptDestroyHash(h);
    }
};

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) _close(fd);
    }
};

}  // namespace

std::string sha1OfFile(const std::string& path) {
    Fd file{_wopen(widen(path).c_str(), _O_RDONLY | _O_BINARY)};
    if (file.fd < 0) throw FsError{"Could not read " + path};
    Algorithm alg;
    Hash hash;
    if (BCryptOpenAlgorithmProvider(&alg.h, BCRYPT_SHA1_ALGORITHM, nullptr, 0) != 0 ||
        BCryptCreateHash(alg.h, &hash.h, nullptr, 0, nullptr, 0, 0) != 0)
        throw FsError{"Could not start SHA-1 for " + path};
    std::string buf(1 << 20, '\0');
    int n;
    while ((n = _read(file.fd, buf.data(), static_cast<unsigned>(buf.size()))) > 0)
        BCryptHashData(hash.h, reinterpret_cast<PUCHAR>(buf.data()), static_cast<ULONG>(n), 0);
    if (n < 0) throw FsError{"Could not read " + path};
    unsigned char md[20];
    BCryptFinishHash(hash.h, md, sizeof md, 0);
    std::string hex;
    char byte[3];
    for (unsigned char c : md) {
        std::snprintf(byte, sizeof byte, "%02x", c);
        hex += byte;
    }
    return hex;
}

}  // namespace dromlin
