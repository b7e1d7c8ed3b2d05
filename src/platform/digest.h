#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dromlin {

enum class DigestAlgorithm { Sha1, Md5 };

// "SHA-1" or "MD5": the word messages use.
const char* digestName(DigestAlgorithm algorithm);
// The length of a digest in bytes (20 or 16).
size_t digestSize(DigestAlgorithm algorithm);

// One digest computation, by the system's own implementation (OpenSSL's EVP,
// or Windows' CNG).
struct Digest {
    explicit Digest(DigestAlgorithm algorithm);  // throws std::bad_alloc when the system cannot provide one
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    void update(const char* data, size_t size);
    std::string hexDigest();  // once, at the end
    // The digest's digestSize bytes into `out`, once, at the end; what hexDigest writes out.
    void finish(unsigned char* out);

    DigestAlgorithm algorithm;
    struct State;
    std::unique_ptr<State> state;
};

// Whether `text` is a SHA-1 as the digests here write it: forty lower-case hex digits.
bool isSha1Hex(std::string_view text);

// The SHA-1 of a stream of batches, computed on a thread of its own so that the
// thread handing them over does not wait for the hashing. Batches are moved in,
// never copied, and swapped for spare buffers of `batch_size` bytes: `depth`
// of them, made up front, so memory is the same for any length of stream and a
// caller that gets that far ahead waits for one. The thread is joined on every
// way out: `finish`, or the destructor, which drops what is still queued.
struct Sha1Worker {
    Sha1Worker(size_t batch_size, size_t depth);
    ~Sha1Worker();
    Sha1Worker(const Sha1Worker&) = delete;
    Sha1Worker& operator=(const Sha1Worker&) = delete;

    // Queues the first `size` bytes of `batch` and returns a spare buffer to fill next.
    std::vector<char> add(std::vector<char> batch, size_t size);

    // Waits until everything queued is hashed; the digest in lower-case hex. Once.
    std::string finish();

    struct State;
    std::unique_ptr<State> state;
};

}  // namespace dromlin
