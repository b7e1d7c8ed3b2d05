/*
 * Computes SHA-1 through Windows CNG (bcrypt) behind the same Sha1 interface. The constructor
 * opens the SHA-1 provider and a hash object made from it, update feeds the hash in chunks, and
 * hexDigest finishes it into 40 lowercase hex characters.
 */
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <new>

#include "platform/digest.h"

namespace dromlin {

// Windows' own CNG: no OpenSSL to build for the Windows binary.
struct Sha1::State {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // The hash is destroyed before the provider it was created from is closed.
    ~State() {
        if (hash) BCryptDestroyHash(hash);
        if (alg) BCryptCloseAlgorithmProvider(alg, 0);
    }
};

Sha1::Sha1() : state(std::make_unique<State>()) {
    if (BCryptOpenAlgorithmProvider(&state->alg, BCRYPT_SHA1_ALGORITHM, nullptr, 0) != 0 ||
        BCryptCreateHash(state->alg, &state->hash, nullptr, 0, nullptr, 0, 0) != 0)
        throw std::bad_alloc();
}

Sha1::~Sha1() = default;

void Sha1::update(const char* data, size_t size) {
    // CNG takes at most 4 GiB a call.
    while (size > 0) {
        // Each call takes at most 0x40000000 bytes (1 GiB), so 3 GiB of data takes three calls.
        ULONG chunk = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
        BCryptHashData(state->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data)), chunk, 0);
        data += chunk;
        size -= chunk;
    }
}

std::string Sha1::hexDigest() {
    // A SHA-1 digest is always 20 bytes, so the buffer size is fixed.
    unsigned char md[20];
    BCryptFinishHash(state->hash, md, sizeof md, 0);
    std::string hex;
    char byte[3];
    for (unsigned char c : md) {
        std::snprintf(byte, sizeof byte, "%02x", c);
        hex += byte;
    }
    return hex;
}

}  // namespace dromlin
