/*
 * Checks how findInPackage finds an image inside a flat package's Payload member, and how
 * findInPayload reads a payload stream. A helper builds a xar package whose Payload is a cpio
 * archive, possibly compressed and possibly stored with a member encoding. findImage runs the
 * search over the package in memory and collects the written bytes and every progress report. The
 * tests combine every cpio format, payload compression and member encoding. They also cover absent
 * payloads or images, product archives with component packages, payloads fed a few bytes at a time
 * or on several threads, and damaged or unknown payloads that must end in an error or an
 * unsupported report.
 */
#include "archive/payload.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "package_support.h"
#include "retrieval/bootcamp.h"

namespace dromlin {
namespace {

using namespace testing_support;

// Compressible enough that the tests stay quick.
std::string image(size_t size = 300000) {
    std::string s = "koly";
    // Appends whole lines while the string is shorter than size, so the result is at least size
    // bytes and can run past it by most of one line. Tests therefore compare against img.size(),
    // not against the size they asked for.
    for (uint32_t i = 0; s.size() < size; ++i) s += std::to_string(i % 9973 * 31 % 65537) + '\n';
    return s;
}

// Zlib is missing here on purpose. In these tests it appears only among member encodings, which
// are listed in the first test.
const Compression PAYLOAD_COMPRESSIONS[] = {Compression::None, Compression::Gzip, Compression::Bzip2,
                                            Compression::Xz};
const CpioFormat FORMATS[] = {CpioFormat::Odc, CpioFormat::Newc, CpioFormat::NewcCrc};

// Bom and PackageInfo come before Payload, so the search has to pass other members to reach it.
// member_encoding is how the xar stores the Payload member. It is independent of the compression
// the payload itself carries.
std::string package(const std::string& payload, Compression member_encoding = Compression::None) {
    return makeXar({{"Bom", "BOMStore"},
                    {"PackageInfo", "<pkg-info/>", Compression::Zlib},
                    {"Payload", payload, member_encoding}});
}

// Everything one search produced: the result, the bytes from the write callback joined in order,
// and each (done, total) progress report in call order.
struct Searched {
    PackageSearch result;
    std::string written;
    std::vector<std::pair<uint64_t, uint64_t>> progress;
};

// Both lambdas capture run by reference. This works because run lives until findImage returns it,
// after findInPackage has finished calling them.
Searched findImage(const std::string& pkg) {
    Searched run;
    run.result = findInPackage(
        memorySource(pkg), IMAGE_IN_PAYLOAD, [&run](const char* data, size_t n) { run.written.append(data, n); },
        [&run](uint64_t done, uint64_t total) { run.progress.emplace_back(done, total); });
    return run;
}

// Runs 3 formats × 4 payload compressions × 3 member encodings, which is 36 packages. SCOPED_TRACE
// names the combination behind any failure.
TEST(Payload, FindsTheImageThroughEveryMemberEncodingCompressionAndCpioFormat) {
    const std::string img = image();
    for (CpioFormat format : FORMATS) {
        const std::string cpio = cpioArchive(format, payloadEntries(img));
        for (Compression compression : PAYLOAD_COMPRESSIONS) {
            const std::string payload = compress(compression, cpio);
            for (Compression member : {Compression::None, Compression::Zlib, Compression::Bzip2}) {
                SCOPED_TRACE(std::string(cpioFormatName(format)) + ", " + compressionName(compression) +
                             " payload, member " + compressionName(member));
                Searched run = findImage(package(payload, member));
                EXPECT_EQ(run.result.outcome, PackageSearch::Found);
                EXPECT_EQ(run.result.member_encoding, member);
                EXPECT_EQ(run.result.payload.compression, compression);
                EXPECT_EQ(run.result.payload.cpio_format, format);
                EXPECT_EQ(run.result.payload.size, img.size());
                // Compared with == inside EXPECT_TRUE, so a mismatch prints only the written size
                // and not two strings of some 300000 bytes.
                EXPECT_TRUE(run.written == img) << run.written.size() << " bytes written";
                // The whole member is read, so that its checksums are checked.
                ASSERT_FALSE(run.progress.empty());
                // The final report must read member_length of member_length, which shows the
                // member was read to its end and not just to the end of the image.
                EXPECT_EQ(run.progress.back(), std::make_pair(run.result.member_length, run.result.member_length));
                // Only an unencoded member is checked against the payload's size. An encoded
                // member stores bytes of another length.
                if (member == Compression::None) {
                    EXPECT_EQ(run.result.member_length, payload.size());
                }
            }
        }
    }
}

// In every case the search ends before any image byte is written. The first three cases have no
// usable top-level Payload file. The last has one whose cpio holds only other entries.
TEST(Payload, APackageWithoutThePayloadOrTheImageSaysWhichIsMissing) {
    const std::string img = "image";
    const std::string without_image =
        compress(Compression::Gzip, cpioArchive(CpioFormat::Odc, {{"./Library", "", 040755}, {"./Library/x", img}}));
    struct Case {
        const char* name;
        std::string package;
        PackageSearch::Outcome outcome;
    };
    // The test expects a Payload found only inside a folder, or a folder named Payload, to count
    // as no Payload member at all.
    const Case cases[] = {
        {"no Payload member", makeXar({{"PackageInfo", "<pkg-info/>"}}), PackageSearch::NoPayloadMember},
        {"Payload only in a folder", makeXar({xarFolder("Contents", {{"Payload", without_image}})}),
         PackageSearch::NoPayloadMember},
        {"Payload a folder", makeXar({xarFolder("Payload", {{"x", "y"}})}),
         PackageSearch::NoPayloadMember},
        {"image missing from the payload", package(without_image), PackageSearch::NoSuchEntry},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Searched run = findImage(c.package);
        EXPECT_EQ(run.result.outcome, c.outcome);
        EXPECT_EQ(run.written, "");
        // Compression and format are only reported when the payload was reached and decoded, which
        // here is only the NoSuchEntry case.
        if (c.outcome == PackageSearch::NoSuchEntry) {
            EXPECT_EQ(run.result.payload.compression, Compression::Gzip);
            EXPECT_EQ(run.result.payload.cpio_format, CpioFormat::Odc);
        }
    }
}

// Each case gives the members in order and the outcome as text. That way a found image, a miss and
// a thrown failure all compare the same way.
TEST(Payload, AProductArchiveIsSearchedThroughItsComponentPackagesInOrder) {
    const std::string img = image(5000);
    const std::string with_image = compress(Compression::Gzip, cpioArchive(CpioFormat::Odc, payloadEntries(img)));
    const std::string other_image = compress(Compression::Xz, cpioArchive(CpioFormat::Odc, payloadEntries("other")));
    const std::string without_image =
        compress(Compression::Gzip, cpioArchive(CpioFormat::Odc, {{"./Library", "", 040755}, {"./Library/x", "x"}}));
    // The pbzx magic followed by eight zero bytes. The expected outcomes show the search passes
    // this form by when a later component has the image, and reports it as unsupported when none
    // does.
    const std::string pbzx = "pbzx" + std::string(8, '\0');
    // A folder named like A.pkg that holds PackageInfo and Payload. The last case shows that a
    // folder named A holding only a Payload is not searched.
    auto component = [](const std::string& name, const std::string& payload) {
        return xarFolder(name, {{"PackageInfo", "<pkg-info/>", Compression::Zlib}, {"Payload", payload}});
    };
    const XarInput distribution{"Distribution", "<installer-gui-script/>", Compression::Zlib};
    struct Case {
        const char* name;
        std::string package;
        std::string outcome;  // "found: " and the bytes written, "no payload", "no entry", or the failure
    };
    // Order matters. In "the first component that holds it", A's payload carries an image named
    // the same way, so "other" is written and B is never reached.
    const Case cases[] = {
        {"the image's component after another",
         makeXar({distribution, component("A.pkg", without_image), component("B.pkg", with_image)}), "found: " + img},
        {"a component in a form not read here passed by",
         makeXar({distribution, component("A.pkg", pbzx), component("B.pkg", with_image)}), "found: " + img},
        {"the first component that holds it",
         makeXar({component("A.pkg", other_image), component("B.pkg", with_image)}), "found: other"},
        {"a top-level Payload before any component",
         makeXar({{"Payload", with_image}, component("A.pkg", other_image)}), "found: " + img},
        {"no component holds it", makeXar({distribution, component("A.pkg", without_image)}), "no entry"},
        {"no component holds it, one unread",
         makeXar({component("A.pkg", pbzx), component("B.pkg", without_image)}),
         "unsupported: a pbzx payload (chunks of xz, as newer macOS packages hold)"},
        {"components without payloads",
         makeXar({distribution, xarFolder("A.pkg", {{"PackageInfo", "<pkg-info/>"}}),
                  xarFolder("B.pkg", {xarFolder("Payload", {{"x", "y"}})})}),
         "no payload"},
        {"a folder that is no component package", makeXar({xarFolder("A", {{"Payload", with_image}})}), "no payload"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Searched run;
        // failureOf returns a thrown failure's text, or an empty string when the call returned, so
        // the result is read only in that second case.
        std::string outcome = failureOf([&] { run = findImage(c.package); });
        if (outcome.empty()) {
            outcome = run.result.outcome == PackageSearch::Found          ? "found: " + run.written
                      : run.result.outcome == PackageSearch::NoSuchEntry ? "no entry"
                                                                          : "no payload";
        }
        // substr(0, 200) keeps a failing message short when it holds image bytes.
        EXPECT_TRUE(outcome == c.outcome) << outcome.substr(0, 200);
    }
}

// stringStream hands the payload over step bytes per read. threads is passed to findInPayload as
// it stands, and written collects what the search writes.
PayloadSearch searchPayload(const std::string& payload, size_t step, std::string& written, unsigned threads = 1) {
    return findInPayload(
        stringStream(payload, step), IMAGE_IN_PAYLOAD,
        [&written](const char* data, size_t n) { written.append(data, n); }, threads);
}

// A step of 3 bytes splits every magic, header and compressed block across reads, so the decoders
// must carry partial input from one read to the next.
TEST(Payload, DecodesPayloadsHandedOverAFewBytesAtATime) {
    const std::string img = image(70000);
    const std::string cpio = cpioArchive(CpioFormat::Newc, payloadEntries(img, ""));
    std::map<std::string, std::pair<std::string, Compression>> payloads;
    // Kept in a std::map, so the cases run in name order. Each name maps to the payload and the
    // compression the search must report for it.
    for (Compression c : PAYLOAD_COMPRESSIONS) payloads[compressionName(c)] = {compress(c, cpio), c};
    // gzip and bzip2 members one after another make one payload, as their tools read them.
    const size_t half = cpio.size() / 2;
    // The split is at half the cpio's bytes, so each member holds an arbitrary slice of the
    // archive and not whole entries.
    for (Compression c : {Compression::Gzip, Compression::Bzip2})
        payloads[std::string("two ") + compressionName(c) + " members"] = {
            compress(c, cpio.substr(0, half)) + compress(c, cpio.substr(half)), c};
    for (const auto& [name, payload] : payloads) {
        SCOPED_TRACE(name);
        std::string written;
        PayloadSearch found = searchPayload(payload.first, 3, written);
        EXPECT_TRUE(found.found);
        EXPECT_EQ(found.compression, payload.second);
        EXPECT_TRUE(written == img);
    }
}

TEST(Payload, DecodesABzip2PayloadOnSeveralThreads) {
    const std::string img = image(2500000);  // three blocks
    const std::string cpio = cpioArchive(CpioFormat::Odc, payloadEntries(img));
    const size_t half = cpio.size() / 2;
    const std::string payloads[] = {compress(Compression::Bzip2, cpio),
                                    compress(Compression::Bzip2, cpio.substr(0, half)) +
                                        compress(Compression::Bzip2, cpio.substr(half))};
    for (const std::string& payload : payloads)
        for (size_t step : {size_t{3}, size_t{1} << 20}) {
            std::string written;
            PayloadSearch found = searchPayload(payload, step, written, 3);
            EXPECT_TRUE(found.found);
            EXPECT_TRUE(written == img);
        }
    // Flipping one bit (0x10) in the middle of the single-stream payload must still raise
    // ArchiveError when blocks are decoded on several threads.
    std::string damaged = payloads[0];
    damaged[damaged.size() / 2] ^= 0x10;
    std::string written;
    EXPECT_THROW(searchPayload(damaged, 1 << 20, written, 3), ArchiveError);
}

// Each failure text must start with "error: " (an ArchiveError) or "unsupported: " (a form the
// search names but does not decode), and must contain the case's message.
TEST(Payload, HostilePayloadsEndWithAnErrorOrSayWhatTheyAre) {
    const std::string cpio = cpioArchive(CpioFormat::Odc, payloadEntries("image"));
    const std::string gz = compress(Compression::Gzip, cpio);
    std::string flipped = gz;
    flipped[flipped.size() / 2] ^= 0x20;
    struct Case {
        const char* name;
        std::string payload;
        const char* message;  // of an ArchiveError, or the `found` of an UnsupportedLayer
        bool unsupported = false;
    };
    // The zip case's message shows the payload's first six bytes in hex. Junk after a bzip2 stream
    // is read as a further member, as the concatenation test allows, so it fails as corrupt data.
    // Junk after xz is reported as data after the end instead. Nines in a cpio header fail because
    // 9 is not an octal digit.
    const Case cases[] = {
        {"pbzx", "pbzx" + std::string(8, '\0') + "\x00\x10\x00\x00" + compress(Compression::Xz, cpio), "pbzx payload",
         true},
        {"zip", "PK\x03\x04" + cpio, "unknown format (it starts with 50 4b 03 04 30 37)", true},
        {"empty", "", "payload: it is empty"},
        {"gzip damaged", flipped, "payload: corrupt gzip data"},
        {"gzip cut short", gz.substr(0, gz.size() - 10), "payload: the gzip data ends early"},
        {"xz with data after its end", compress(Compression::Xz, cpio) + "tail", "data after the end"},
        {"bzip2 with junk after its end", compress(Compression::Bzip2, cpio) + "junk", "payload: corrupt bzip2 data"},
        {"cpio damaged inside gzip", compress(Compression::Gzip, "070707" + std::string(100, '9')), "not octal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string written;
        std::string failure = failureOf([&] { searchPayload(c.payload, STREAM_PIECE, written); });
        // rfind(prefix, 0) returns 0 only when failure starts with prefix.
        EXPECT_EQ(failure.rfind(c.unsupported ? "unsupported: " : "error: ", 0), 0u) << failure;
        EXPECT_NE(failure.find(c.message), std::string::npos) << failure;
    }
}

TEST(Payload, AChecksumMismatchAfterTheImageStillFailsTheSearch) {
    // A plain cpio payload: the byte changed is in the padding after the trailer, which nothing but the checksum reads.
    const std::string img = image();
    std::string pkg = package(cpioArchive(CpioFormat::Odc, payloadEntries(img)));
    // With no member encoding and a plain cpio payload, the package's last byte is also the
    // payload's last padding byte.
    pkg.back() ^= 1;
    std::string written;
    std::string failure = failureOf([&] {
        findInPackage(memorySource(pkg), IMAGE_IN_PAYLOAD,
                      [&written](const char* data, size_t n) { written.append(data, n); });
    });
    EXPECT_EQ(failure.rfind("error: flat package: member Payload: archived data does not match its SHA-1 checksum", 0),
              0u)
        << failure;
    // The image is written in full before the member's checksum is compared, so the search fails
    // even though the written bytes already match img.
    EXPECT_TRUE(written == img);
}

}  // namespace
}  // namespace dromlin
