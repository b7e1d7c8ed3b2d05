/*
 * Tests findCpioEntry, which walks a cpio archive read in pieces and hands the bytes of one named
 * entry to a callback. Archives in each of the three formats come from the package_support
 * builders and are read through stringStream at a chosen step. Collected records what the callback
 * received, so a test can check the bytes, the number of calls and the largest piece. The last
 * test overwrites single header fields and checks the error text each damage produces.
 */
#include "archive/cpio.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package_support.h"

namespace dromlin {
namespace {

using namespace testing_support;

// These are the three formats that every test loops over.
const CpioFormat FORMATS[] = {CpioFormat::Odc, CpioFormat::Newc, CpioFormat::NewcCrc};

// More than one piece of the walk, and not a multiple of anything it pads to.
std::string bigText(size_t size, int seed) {
    std::string s;
    // This is a fixed linear congruential step that keeps bits 16 to 23 of each state as the next
    // byte, so a given seed yields the same bytes on every run.
    for (uint32_t x = static_cast<uint32_t>(seed); s.size() < size;) {
        x = x * 1103515245 + 12345;
        s += static_cast<char>(x >> 16);
    }
    return s;
}

// This holds everything the callback saw: the bytes joined in arrival order, how many calls there
// were, and the largest single piece.
struct Collected {
    std::string bytes;
    size_t calls = 0, largest = 0;
};

CpioSearch search(const std::string& archive, size_t step, Collected& got,
                  const std::string& path = "Library/Application Support/BootCamp/WindowsSupport.dmg") {
    // The lambda captures got by reference, so the caller's Collected fills as the walk hands data
    // over.
    return findCpioEntry(stringStream(archive, step), path, [&got](const char* data, size_t n) {
        got.bytes.append(data, n);
        ++got.calls;
        got.largest = std::max(got.largest, n);
    });
}

TEST(Cpio, HandsOverTheEntryAloneInEveryFormatWithOrWithoutDotSlash) {
    const std::string image = bigText(STREAM_PIECE + 12345, 1);
    for (CpioFormat format : FORMATS) {
        for (const char* prefix : {"./", ""}) {
            std::vector<CpioEntry> entries = payloadEntries(image, prefix);
            // A large entry before it, passed over in pieces.
            entries.insert(entries.begin() + 1, CpioEntry{std::string(prefix) + "Library/big.bin", bigText(2 * STREAM_PIECE + 3, 2)});
            const std::string archive = cpioArchive(format, entries);
            // A step of STREAM_PIECE delivers full pieces, while a step of 7 splits headers and
            // names across reads; the entry must come out the same either way.
            for (size_t step : {STREAM_PIECE, size_t{7}}) {
                SCOPED_TRACE(std::string(cpioFormatName(format)) + ", prefix \"" + prefix + "\", step " +
                             std::to_string(step));
                Collected got;
                CpioSearch found = search(archive, step, got);
                EXPECT_TRUE(found.found);
                EXPECT_EQ(found.format, format);
                EXPECT_EQ(found.size, image.size());
                EXPECT_TRUE(got.bytes == image) << got.bytes.size() << " bytes handed over";
                // No single call may hand over more than one piece, however large the entry is.
                EXPECT_LE(got.largest, STREAM_PIECE);
            }
        }
    }
}

TEST(Cpio, AMissingEntryIsFoundMissingWithNothingHandedOver) {
    for (CpioFormat format : FORMATS) {
        SCOPED_TRACE(cpioFormatName(format));
        Collected got;
        // A name that only starts like the wanted one, and the wanted one's directory.
        CpioSearch found = search(cpioArchive(format, {{"./Library/Application Support/BootCamp", "", 040755},
                                                       {"./Library/Application Support/BootCamp/WindowsSupport.dmg2",
                                                        "other"}}),
                                  STREAM_PIECE, got);
        // A missing entry is a result rather than an error, and the format is still reported from
        // the headers that were read.
        EXPECT_FALSE(found.found);
        EXPECT_EQ(found.format, format);
        // The names that only share a prefix with the wanted path must not produce any call at
        // all.
        EXPECT_EQ(got.calls, 0u);
    }
}

// Overwrites `text` at `offset`.
std::string patched(std::string archive, size_t offset, const std::string& text) {
    // Replacing text.size() bytes with text.size() bytes keeps the archive's length, so every
    // later offset stays where it was.
    archive.replace(offset, text.size(), text);
    return archive;
}

TEST(Cpio, HostileArchivesEndWithAnErrorNamingWhatIsWrong) {
    const std::string image = "disk image";
    const std::string odc = cpioArchive(CpioFormat::Odc, payloadEntries(image));
    const std::string newc = cpioArchive(CpioFormat::Newc, payloadEntries(image));
    const std::string crc = cpioArchive(CpioFormat::NewcCrc, payloadEntries(image));
    // The archive up to the end of its last entry before the trailer.
    const std::string no_trailer = odc.substr(0, odc.find("070707", odc.find("WindowsSupport.dmg.link")));
    struct Case {
        const char* name;
        std::string archive;
        const char* message;
    };
    // The offsets fall on header fields, as the expected messages show: in newc, 14 is the mode,
    // 54 the filesize and 94 the name size; in odc, 59 is the name size and 65 the filesize. The
    // numbers are read in base 16 or base 8, so octal 777777 is 262143 and octal 77777777777 is
    // 8589934591. In the checksum case, one byte before the name is the last digit of newc's
    // checksum field.
    const Case cases[] = {
        {"empty", "", "ends without its trailer"},
        {"no trailer", no_trailer, "ends without its trailer"},
        {"truncated header", odc.substr(0, 40), "the header ends after 40 of 76 bytes"},
        {"not cpio", "PK\x03\x04" + odc, "no cpio header"},
        {"newc name size huge", patched(newc, 94, "FFFFFFFF"), "name of 4294967295 bytes"},
        {"odc name size huge", patched(odc, 59, "777777"), "name of 262143 bytes"},
        {"name size zero", patched(newc, 94, "00000000"), "name of 0 bytes"},
        {"name not terminated", patched(odc, 59, "000006"), "not terminated"},
        {"size beyond the data", patched(odc, 65, "77777777777").substr(0, 200), "its data ends after 114 of the 8589934591 bytes"},
        {"odd hex field", patched(newc, 14, "0000G1ED"), "mode is not hexadecimal: \"0000G1ED\""},
        {"blank in a hex field", patched(newc, 54, " 0000000"), "filesize is not hexadecimal"},
        {"odd octal field", patched(odc, 65, "00000000089"), "filesize is not octal"},
        {"sum that does not match", patched(crc, crc.find("./Library/Application Support/BootCamp/WindowsSupport.dmg") - 1, "0"),
         "does not match its checksum"},
        {"entry twice", cpioArchive(CpioFormat::Odc, {{"Library/Application Support/BootCamp/WindowsSupport.dmg", "a"},
                                                      {"./Library/Application Support/BootCamp/WindowsSupport.dmg", "b"}}),
         "appears a second time"},
        {"entry a directory",
         cpioArchive(CpioFormat::Newc, {{"Library/Application Support/BootCamp/WindowsSupport.dmg", "", 040755}}),
         "is not a regular file"},
        {"entry a link",
         cpioArchive(CpioFormat::Odc, {{"Library/Application Support/BootCamp/WindowsSupport.dmg", "/etc/passwd", 0120777}}),
         "is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Collected got;
        // The string that failureOf gives back is what the two checks below examine.
        std::string failure = failureOf([&] { search(c.archive, STREAM_PIECE, got); });
        // Calling rfind with position 0 is a starts-with test, and every error must carry this
        // prefix.
        EXPECT_EQ(failure.rfind("error: payload cpio archive, entry ", 0), 0u) << failure;
        EXPECT_NE(failure.find(c.message), std::string::npos) << failure;
    }
}

}  // namespace
}  // namespace dromlin
