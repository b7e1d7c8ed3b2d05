// -x's own reading, on packages built here: the folder it writes, the layers it
// leaves to a tool, and the damaged packages it refuses, with what each leaves on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "package_support.h"
#include "retrieval/drivers.h"
#include "retrieval/errors.h"
#include "retrieval/fallback.h"
#include "test_support.h"
#include "volume_support.h"

namespace dromlin {
namespace {

namespace fs = std::filesystem;

using testing_support::cpioArchive;
using testing_support::CpioEntry;
using testing_support::Fat12;
using testing_support::makeXar;
using testing_support::payloadEntries;
using testing_support::readFile;
using testing_support::slot;
using testing_support::TempDir;
using testing_support::XarInput;

// Every expected error message below quotes this URL verbatim, so changing it changes what each
// case must match.
const std::string PKG_URL = "http://127.0.0.1/041-1/BootCampESD.pkg";
// The content of the one file in the FAT volume; its 13-byte length is what the directory slot
// records as the file size.
const std::string DRIVER = "driver bytes\n";

// A FAT12 volume holding SETUP.EXE and, when `with_files`, nothing else; an empty one otherwise.
std::string fatVolume(bool with_files = true) {
    Fat12 v;
    if (with_files) {
        // In FAT's 8.3 layout, the name is padded to eight characters plus a three-character
        // extension with no dot. 0x20 is the archive attribute, and cluster 2 is the first data
        // cluster, where the next line puts the bytes.
        v.put(v.root(), slot("SETUP   EXE", 0x20, 2, static_cast<uint32_t>(DRIVER.size())));
        v.put(v.cluster(2), DRIVER);
        v.chain({2});
    }
    return v.bytes;
}

// A raw disk that is one whole volume of a file system known by its signature alone.
std::string signedVolume(size_t at, const std::string& signature) {
    // 80 sectors of 512 bytes, 40960 zero bytes, the same size as the all-zero disk in the damage
    // test, so the signature alone separates a recognised file system from an unknown one.
    std::string v(80 * 512, '\0');
    v.replace(at, signature.size(), signature);
    return v;
}

std::string package(const std::string& payload) { return makeXar({XarInput("Payload", payload)}); }
std::string packageWithImage(const std::string& image) {
    // Three layers, which extractDrivers reads from the outside in: the xar package, its odc cpio
    // payload, and the disk image that payloadEntries places inside it.
    return package(cpioArchive(CpioFormat::Odc, payloadEntries(image)));
}

// One extraction's results: outcome is set only when extractDrivers returns, and unpack_error only
// when it throws UnpackError, so at most one holds; out is the stdout printed meanwhile.
struct Ended {
    std::optional<DriversOutcome> outcome;
    std::string unpack_error;
    std::string out;
};

class ExtractDrivers : public ::testing::Test {
  protected:
    TempDir tmp;
    std::string pkg = tmp.path + "/BootCampESD.pkg";
    std::string work = tmp.path + "/work";
    std::string landing = tmp.path + "/out/BootCamp-041-1";

    void SetUp() override {
        fs::create_directories(work);
        fs::create_directories(landing);
    }

    // Writes the bytes to pkg and runs extractDrivers as a Linux x86_64 host. An UnpackError is
    // turned into its message, while any other exception escapes the helper and fails the test.
    Ended extract(const std::string& package_bytes) {
        testing_support::writeFile(pkg, package_bytes);
        Ended r;
        // Capture starts before the try so the success line is caught, and the catch lets
        // GetCapturedStdout run after an UnpackError as well as after a success.
        testing::internal::CaptureStdout();
        try {
            r.outcome = extractDrivers(HostSystem{"Linux", "x86_64"}, PKG_URL, pkg, work, landing);
        } catch (const UnpackError& e) {
            r.unpack_error = e.message;
        }
        r.out = testing::internal::GetCapturedStdout();
        return r;
    }
};

TEST_F(ExtractDrivers, WritesTheFolder) {
    Ended r = extract(packageWithImage(fatVolume()));
    ASSERT_EQ(r.unpack_error, "");
    ASSERT_TRUE(r.outcome);
    EXPECT_EQ(r.outcome->needs_tool_for, std::nullopt);
    EXPECT_EQ(readFile(landing + "/WindowsSupport/SETUP.EXE"), DRIVER);
    // Exactly one entry is left in landing, the WindowsSupport folder, so no copy of the image or
    // scratch file may sit beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(landing), fs::directory_iterator()), 1);
    EXPECT_NE(r.out.find("Windows support files are in " + landing + "/WindowsSupport.\n"), std::string::npos)
        << r.out;
}

// What only a tool reads is handed back, named, with nothing of the attempt left on disk.
TEST_F(ExtractDrivers, ALayerItDoesNotDecodeNeedsATool) {
    struct Case {
        const char* what;
        std::string package;
        std::string found;
    };
    // Each package is told apart only by its first bytes: a payload beginning with pbzx, or a disk
    // carrying the APFS or NTFS signature. found is the text needs_tool_for must hold word for
    // word.
    const Case cases[] = {
        {"pbzx payload", package("pbzx" + std::string(60, '\0')),
         "a pbzx payload (chunks of xz, as newer macOS packages hold)"},
        {"APFS volume", packageWithImage(signedVolume(32, "NXSB")), "whole disk (APFS)"},
        {"NTFS volume", packageWithImage(signedVolume(0, "\xEB\x52\x90NTFS    ")), "whole disk (NTFS)"},
    };
    // The cases share one fixture, so the emptiness checks after each case also show that no
    // earlier case left anything behind.
    for (const Case& c : cases) {
        Ended r = extract(c.package);
        EXPECT_EQ(r.unpack_error, "") << c.what;
        ASSERT_TRUE(r.outcome) << c.what;
        EXPECT_EQ(r.outcome->needs_tool_for, c.found) << c.what;
        EXPECT_TRUE(fs::is_empty(work)) << c.what;
        EXPECT_TRUE(fs::is_empty(landing)) << c.what;
        EXPECT_EQ(r.out.find("Windows support files are in"), std::string::npos) << c.what;
    }
}

TEST_F(ExtractDrivers, DamagedPackagesAreUnpackErrorsThatLeaveTheLandingDirectoryAsItWas) {
    // A folder (mode 040755, the octal directory bits) and a text file: the cpio itself is sound,
    // and only the search for the disk image fails.
    std::vector<CpioEntry> no_image = {{"./Library", "", 040755}, {"./Library/Readme.txt", "no image here"}};
    // One case per layer, outermost first: bytes that are no xar, a xar without Payload, a payload
    // without the image, an image whose FAT volume has no files, and a 40960-byte all-zero disk.
    const std::pair<std::string, std::string> cases[] = {
        {"PK\3\4 not a xar",
         "Could not unpack the package " + PKG_URL + ": flat package: not a xar archive (no \"xar!\" header)."},
        {makeXar({XarInput("Distribution", "<installer-gui-script/>")}),
         "Payload not found in package " + PKG_URL + "."},
        {package(cpioArchive(CpioFormat::Odc, no_image)),
         "WindowsSupport.dmg not found in payload of " + PKG_URL + "."},
        {packageWithImage(fatVolume(false)), "The disk image WindowsSupport.dmg of " + PKG_URL + " holds no files."},
        {packageWithImage(std::string(80 * 512, '\0')),
         "Could not unpack the disk image WindowsSupport.dmg of " + PKG_URL +
             ": it is damaged or of an unknown kind: its whole disk (unknown contents) holds nothing known here."},
    };
    for (const auto& [bytes, message] : cases) {
        Ended r = extract(bytes);
        EXPECT_FALSE(r.outcome) << message;
        EXPECT_EQ(r.unpack_error, message);
        EXPECT_TRUE(fs::is_empty(landing)) << message;
        EXPECT_TRUE(fs::is_empty(work)) << message;
    }
}

// macOS's tools, stood in for by scripts that log each call: the image stays
// attached only while it is copied, and a failure leaves the landing directory as it was.
TEST(ExtractWithTools, OnMacTheImageIsDetachedOnEveryWayOut) {
    struct Case {
        const char* what;
        int attach_rc, ditto_rc;
        bool detached;
        std::string message;  // with the image's path for IMAGE
    };
    // detached is true exactly when the attach succeeded: a failed attach leaves nothing to
    // detach, while a failed copy must still detach.
    const Case cases[] = {
        {"copied", 0, 0, true, ""},
        {"the copy fails", 0, 1, true, "Could not copy the files of IMAGE: DITTO exited 1."},
        {"the attach fails", 1, 0, false, "Could not attach IMAGE: ATTACH exited 1."},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        std::string tools = tmp.path + "/tools", work = tmp.path + "/work", landing = tmp.path + "/BootCamp-041-1";
        std::string log = tmp.path + "/calls";
        fs::create_directories(work);
        // A file already in landing: after a failure it must be the only entry, while after a
        // success only WindowsSupport is left.
        testing_support::writeFile(landing + "/earlier.txt", "kept");
        HostSystem mac{"Darwin", "arm64", tools + "/pkgutil", tools + "/tar", tools + "/hdiutil", tools + "/ditto"};
        // Each script resets PATH, appends its own file name and first argument to the log, and
        // then runs body; the log is how detach calls are seen.
        auto tool = [&](const std::string& path, const std::string& body) {
            testing_support::writeFile(path, "#!/bin/sh\nPATH=/usr/bin:/bin\necho \"${0##*/} $1\" >> '" + log +
                                                 "'\n" + body + "\n", true);
        };
        tool(mac.pkgutil, "mkdir -p \"$3\" && echo cpio > \"$3/Payload\"");
        // Puts WindowsSupport.dmg at its nested payload path, inside the folder named by the third
        // argument.
        tool(mac.tar, "d=\"$3/Library/Application Support/BootCamp\"; mkdir -p \"$d\" && "
                      "echo dmg > \"$d/WindowsSupport.dmg\"");
        // Only attach exits with attach_rc; detach and any other call exit 0 and are logged.
        tool(mac.hdiutil, "[ \"$1\" = attach ] && exit " + std::to_string(c.attach_rc) + "; exit 0");
        // Creates the destination and setup.exe before exiting with ditto_rc, so a failed copy
        // leaves a partial WindowsSupport folder and the test proves it is removed.
        tool(mac.ditto, "mkdir -p \"$2\" && echo driver > \"$2/setup.exe\"; exit " + std::to_string(c.ditto_rc));
        std::string message;
        testing::internal::CaptureStdout();
        try {
            extractWithTools(mac, PKG_URL, tmp.path + "/BootCampESD.pkg", work, landing);
        } catch (const UnpackError& e) {
            message = e.message;
        }
        testing::internal::GetCapturedStdout();
        std::string image = landing + "/WindowsSupport.dmg", mnt = work + "/mnt";
        std::string expected = c.message;
        // Replaces the first occurrence of key, if any, so cases whose message lacks IMAGE, DITTO
        // or ATTACH are left as written.
        auto put = [&](const std::string& key, const std::string& value) {
            if (size_t at = expected.find(key); at != std::string::npos) expected.replace(at, key.size(), value);
        };
        put("IMAGE", image);
        put("DITTO", mac.ditto + " " + mnt + " " + landing + "/WindowsSupport");
        put("ATTACH", mac.hdiutil + " attach -readonly -nobrowse -noverify -mountpoint " + mnt + " " + image);
        EXPECT_EQ(message, expected) << c.what;
        std::string calls = readFile(log);
        EXPECT_EQ(calls.find("hdiutil detach") != std::string::npos, c.detached) << c.what << "\n" << calls;
        std::set<std::string> left;
        for (const fs::directory_entry& e : fs::directory_iterator(landing)) left.insert(e.path().filename().string());
        if (c.message.empty()) {
            EXPECT_EQ(left, (std::set<std::string>{"WindowsSupport"})) << c.what;
            EXPECT_EQ(readFile(landing + "/WindowsSupport/setup.exe"), "driver\n");
        } else {
            EXPECT_EQ(left, (std::set<std::string>{"earlier.txt"})) << c.what;
        }
    }
}

// The fallback's 7-Zip runs (the package, each nested layer, the disk image)
// hold to the system's rule: on Windows any status but 0 ends the run;
// elsewhere status 1 is a warning and 2 and up end it.
TEST(ExtractWithTools, SevenZipStatusesFollowTheSystemsRule) {
    struct Case {
        const char* what;
        std::string os;
        std::string failing;  // the run that ends with `status`: "pkg", "Payload", "dmg", "all" or "none"
        int status;
        std::string message;  // "" for a folder written; LAST stands for the failing command
    };
    // With status 1, the Linux row passes because 1 is a warning there. The Windows row with
    // failing none passes because no run exits nonzero, while every other Windows row fails on the
    // 1.
    const Case cases[] = {
        {"Linux: warnings on every run", "Linux", "all", 1, ""},
        {"Linux: a fatal status on the payload", "Linux", "Payload", 2, "Command failure: LAST exited 2."},
        {"Linux: a fatal status on the image", "Linux", "dmg", 2,
         "Could not unpack the disk image WindowsSupport.dmg of " + PKG_URL + ": LAST exited 2."},
        {"Windows: a warning on the package", "Windows", "pkg", 1, "Command failure: LAST exited 1."},
        {"Windows: a warning on the payload", "Windows", "Payload", 1, "Command failure: LAST exited 1."},
        {"Windows: no warnings", "Windows", "none", 1, ""},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        std::string bin = tmp.path + "/bin", work = tmp.path + "/work", landing = tmp.path + "/BootCamp-041-1";
        fs::create_directories(work);
        fs::create_directories(landing);
        // bin comes first on PATH, so a call by the bare name 7z reaches the script on the
        // non-Windows rows.
        testing_support::ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
        // ProgramFiles points into tmp, where the Windows rows put 7-Zip/7z.exe; that path is the
        // program the expected Windows messages name.
        testing_support::ScopedEnv program_files("ProgramFiles", tmp.path + "/pf");
        // Makes each layer from the archive's name and records the command; `failing` ends with the status.
        std::string script = "#!/bin/sh\nout=${2#-o}; arc=$4; echo \"$*\" > '" + tmp.path + "/last'\n"
                             "case \"$arc\" in\n"
                             "  *.pkg) mkdir -p \"$out\" && echo cpio > \"$out/Payload\"; kind=pkg;;\n"
                             "  *Payload) d=\"$out/Library/Application Support/BootCamp\"; mkdir -p \"$d\" && "
                             "echo dmg > \"$d/WindowsSupport.dmg\"; kind=Payload;;\n"
                             "  *.dmg) mkdir -p \"$out/BOOTCAMP\" && echo MZ > \"$out/BOOTCAMP/setup.exe\"; kind=dmg;;\n"
                             "esac\n"
                             "if [ \"$kind\" = '" + c.failing + "' ] || [ all = '" + c.failing + "' ]; then exit " +
                             std::to_string(c.status) + "; fi\n";
        std::string windows = tmp.path + "/pf/7-Zip/7z.exe";
        // The script is written to just one place per row, so a success proves the program was
        // looked up where that system expects it.
        testing_support::writeFile(c.os == "Windows" ? windows : bin + "/7z", script, true);
        std::string message;
        testing::internal::CaptureStdout();
        try {
            extractWithTools(HostSystem{c.os, "x86_64"}, PKG_URL, tmp.path + "/BootCampESD.pkg", work, landing);
        } catch (const UnpackError& e) {
            message = e.message;
        }
        testing::internal::GetCapturedStdout();
        std::string expected = c.message;
        // LAST becomes the program as it was called, either 7z by name or the full Windows path,
        // followed by the arguments the failing run recorded in last, without echo's newline.
        if (size_t at = expected.find("LAST"); at != std::string::npos) {
            std::string last = readFile(tmp.path + "/last");
            expected.replace(at, 4, (c.os == "Windows" ? windows : "7z") + " " + last.substr(0, last.size() - 1));
        }
        EXPECT_EQ(message, expected) << c.what;
        if (c.message.empty()) {
            EXPECT_EQ(readFile(landing + "/WindowsSupport/setup.exe"), "MZ\n") << c.what;
        } else {
            EXPECT_TRUE(fs::is_empty(landing)) << c.what;
        }
    }
}

}  // namespace
}  // namespace dromlin
