/*
 * Finds one regular file in a package's payload without keeping the payload. The first SNIFF bytes
 * tell its compression, and a Prefixed stream hands those bytes back ahead of the rest, so the
 * decoder sees the whole input. findCpioEntry then reads the decoded cpio. findInPackage picks the
 * Payload members from the xar table and runs findInPayload on each in turn. It counts what
 * reaches the sink, so a component that fails after handing bytes over is never skipped.
 */
#include "archive/payload.h"

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "archive/xar.h"

namespace dromlin {

namespace {

// Six bytes cover the longest magic tested in sniff, the xz header.
constexpr size_t SNIFF = 6;

// Lower-case hex of `n` bytes, separated by spaces, for messages; e.g. bytes 0x1f 0x8b give "1f
// 8b".
std::string hexBytes(const char* p, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (i) out += ' ';
        out += "0123456789abcdef"[c >> 4];
        out += "0123456789abcdef"[c & 15];
    }
    return out;
}

// `n` is below SNIFF for a short payload; `starts` checks the length first, so a short payload
// never matches a longer magic. An empty payload is damage (ArchiveError); any other unknown start
// is UnsupportedLayer showing up to six bytes.
Compression sniff(const char* head, size_t n) {
    auto starts = [&](const char* magic, size_t len) { return n >= len && std::memcmp(head, magic, len) == 0; };
    if (starts("\x1f\x8b", 2)) return Compression::Gzip;
    if (starts("BZh", 3)) return Compression::Bzip2;
    // The literal is split because a hex escape takes every hex digit that follows, and '7' is
    // one; the explicit \0 is the sixth byte compared.
    if (starts("\xfd" "7zXZ\0", 6)) return Compression::Xz;
    // Uncompressed cpio is told by "0707", the start shared by the ASCII cpio magics.
    if (starts("0707", 4)) return Compression::None;
    if (starts("pbzx", 4)) throw UnsupportedLayer{"a pbzx payload (chunks of xz, as newer macOS packages hold)"};
    if (n == 0) throw ArchiveError{"payload: it is empty"};
    throw UnsupportedLayer{"a payload in an unknown format (it starts with " + hexBytes(head, n) + ")"};
}

// The bytes already read to tell the format, then the rest of `rest`.
struct Prefixed {
    std::string head;
    size_t at = 0;
    ByteStream rest;

    // Serves the held head first and the rest only after it; a call never joins the two, so it may
    // return fewer than `n` bytes, which ByteStream allows.
    size_t read(char* out, size_t n) {
        if (at == head.size()) return rest.read(out, n);
        size_t k = std::min(n, head.size() - at);
        std::memcpy(out, head.data() + at, k);
        at += k;
        return k;
    }
};

}  // namespace

PayloadSearch findInPayload(const ByteStream& payload, const std::string& path,
                            const std::function<void(const char* data, size_t size)>& sink, unsigned threads,
                            const std::function<void(uint64_t size)>& on_found) {
    char head[SNIFF];
    // readFully gathers the head even from a stream that returns short reads; `got` is below SNIFF
    // only when the payload is that short.
    size_t got = readFully(payload, head, SNIFF);
    PayloadSearch result;
    result.compression = sniff(head, got);
    // Held by shared_ptr so that every copy of the lambda's std::function shares one read position
    // in the head.
    auto prefixed = std::make_shared<Prefixed>(Prefixed{std::string(head, got), 0, payload});
    ByteStream cpio = decodedStream(result.compression,
                                    ByteStream{[prefixed](char* out, size_t n) { return prefixed->read(out, n); }},
                                    "payload", threads);
    CpioSearch search = findCpioEntry(cpio, path, sink, on_found);
    // What follows the trailer is padding; reading it lets the decoder and the checksums see their end.
    drain(cpio);
    result.cpio_format = search.format;
    result.found = search.found;
    result.size = search.size;
    return result;
}

PackageSearch findInPackage(const ByteSource& package, const std::string& path,
                            const std::function<void(const char* data, size_t size)>& sink,
                            const std::function<void(uint64_t done, uint64_t total)>& progress,
                            const std::function<void(uint64_t size)>& on_found) {
    XarArchive xar = readXar(package);
    // Passes by a member that was not found (null), that is not a file, or that has no data.
    auto isPayload = [](const XarMember* m) { return m && m->kind == XarMember::File && m->has_data; };
    std::vector<const XarMember*> payloads;
    // A top-level Payload is searched alone; components are looked at only when it is missing or
    // unusable.
    if (const XarMember* top = findXarMember(xar, {"Payload"}); isPayload(top)) {
        payloads.push_back(top);
    } else {
        // Only "<name>.pkg/Payload" members two levels deep, in table order.
        for (const XarMember& m : xar.members)
            if (m.path.size() == 2 && m.path[0].ends_with(".pkg") && m.path[1] == "Payload" && isPayload(&m))
                payloads.push_back(&m);
    }
    PackageSearch result;
    std::optional<UnsupportedLayer> unread;
    for (const XarMember* member : payloads) {
        // Counts the bytes this member has given `sink`, reset for each member.
        uint64_t handed = 0;
        auto counted = [&](const char* data, size_t size) {
            handed += size;
            sink(data, size);
        };
        try {
            // Set on every attempt, so after the loop these fields describe the last Payload
            // searched.
            result.member_encoding = xarEncoding(*member);
            result.member_length = member->length;
            result.payload = findInPayload(xarMemberStream(package, xar, *member, progress), path, counted,
                                           decodingThreads(member->length), on_found);
        } catch (const UnsupportedLayer& e) {
            // Another component may hold the entry; one that already handed some of it over cannot be passed by.
            if (handed) throw;
            // The first unsupported component is kept and thrown only when none of the others
            // holds the entry.
            if (!unread) unread = e;
            continue;
        }
        // With no Payload member at all the loop never runs and the outcome stays NoPayloadMember.
        result.outcome = result.payload.found ? PackageSearch::Found : PackageSearch::NoSuchEntry;
        if (result.payload.found) return result;
    }
    if (unread) throw *unread;
    return result;
}

}  // namespace dromlin
