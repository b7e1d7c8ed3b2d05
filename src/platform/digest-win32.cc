/*
 * Implements Digest on Windows CNG. The constructor opens an algorithm provider for MD5 or SHA-1
 * and creates a hash object on it, and finish writes digestSize bytes. State's destructor releases
 * the hash before the provider it came from, and each only if it was opened.
 */
#include <windows.h>
#include <bcrypt.h>

#include <new>

#include "platform/digest.h"

namespace dromlin {

// Windows' own CNG: no OpenSSL to build for the Windows binary.
struct Digest::State {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~State() {
        if (hash) BCryptDestroyHash(hash);
        if (alg) BCryptCloseAlgorithmProvider(alg, 0);
    }
};

Digest::Digest(DigestAlgorithm a) : algorithm(a), state(std::make_unique<State>()) {
    LPCWSTR id = a == DigestAlgorithm::Md5 ? BCRYPT_MD5_ALGORITHM : BCRYPT_SHA1_ALGORITHM;
    if (BCryptOpenAlgorithmProvider(&state->alg, id, nullptr, 0) != 0 ||
        BCryptCreateHash(state->alg, &state->hash, nullptr, 0, nullptr, 0, 0) != 0)
        throw std::bad_alloc();
}

Digest::~Digest() = default;

void Digest::update(const char* data, size_t size) {
    // CNG takes at most 4 GiB a call.
    while (size > 0) {
        // Each call takes at most 0x40000000 bytes, so a 3 GiB buffer goes in three calls.
        ULONG chunk = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
        BCryptHashData(state->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data)), chunk, 0);
        data += chunk;
        size -= chunk;
    }
}

void Digest::finish(unsigned char* out) {
    BCryptFinishHash(state->hash, out, static_cast<ULONG>(digestSize(algorithm)), 0);
}

}  // namespace dromlin
