/*
 * Implements Digest on OpenSSL's EVP interface. State owns one EVP context, which is freed with
 * it. The constructor sets the context up for MD5 or SHA-1, update feeds it, and finish closes it.
 */
#include <openssl/evp.h>

#include <new>

#include "platform/digest.h"

namespace dromlin {

struct Digest::State {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Digest::Digest(DigestAlgorithm a) : algorithm(a), state(std::make_unique<State>()) {
    const EVP_MD* md = a == DigestAlgorithm::Md5 ? EVP_md5() : EVP_sha1();
    if (!state->ctx || EVP_DigestInit_ex(state->ctx.get(), md, nullptr) != 1) throw std::bad_alloc();
}

Digest::~Digest() = default;

void Digest::update(const char* data, size_t size) { EVP_DigestUpdate(state->ctx.get(), data, size); }

void Digest::finish(unsigned char* out) {
    unsigned len = 0;
    EVP_DigestFinal_ex(state->ctx.get(), out, &len);
}

}  // namespace dromlin
