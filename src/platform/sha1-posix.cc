/*
 * Computes SHA-1 with OpenSSL's EVP interface. The constructor starts a digest context, update
 * feeds bytes into it, and hexDigest finishes it and spells the digest as lowercase hex.
 */
#include <openssl/evp.h>

#include <cstdio>
#include <new>

#include "platform/digest.h"

namespace dromlin {

struct Sha1::State {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha1::Sha1() : state(std::make_unique<State>()) {
    // A context that could not be made or started is reported as std::bad_alloc, so a Sha1 that
    // exists always has a started context.
    if (!state->ctx || EVP_DigestInit_ex(state->ctx.get(), EVP_sha1(), nullptr) != 1) throw std::bad_alloc();
}

Sha1::~Sha1() = default;

void Sha1::update(const char* data, size_t size) { EVP_DigestUpdate(state->ctx.get(), data, size); }

std::string Sha1::hexDigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    // Finishing sets len to the digest's size, 20 bytes for SHA-1, which the loop turns into 40
    // hex characters.
    EVP_DigestFinal_ex(state->ctx.get(), md, &len);
    std::string hex;
    char byte[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", md[i]);
        hex += byte;
    }
    return hex;
}

}  // namespace dromlin
