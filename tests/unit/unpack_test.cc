/*
 * Tests the package unpacking by putting fake shell-script tools where each platform looks for
 * them: 7-Zip under ProgramFiles on Windows, pkgutil and tar at paths given in HostSystem on
 * macOS, and 7z on PATH elsewhere. Each fake records its arguments, so the tests check exact
 * command lines. Exit codes and the files a fake makes drive each failure branch. unpack runs
 * either the normal path or the macOS steps alone and turns an UnpackError into the Outcome's
 * fatal text.
 */
#include <gtest/gtest.h>

#include "test_support.h"
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "retrieval/errors.h"
#include "retrieval/sevenzip.h"
#include "retrieval/unpack.h"

namespace dromlin {
namespace {

namespace fs = std::filesystem;

using testing_support::readFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::writeFile;

// A stand-in program: records how it was called ($0 and each argument on a
// line) in `path`.args, then runs `body`.
void writeFake(const std::string& path, const std::string& body) {
    // The script resets PATH so that its own printf and mkdir still resolve when a test has
    // narrowed PATH to its fake's directory.
    writeFile(path,
              "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s\\n' \"$0\" \"$@\" > '" + path + ".args'\n" + body + "\n",
              true);
}

std::string recorded(const std::string& path) { return readFile(path + ".args"); }

struct Outcome {
    std::string fatal;  // the fatal message, or ""
    std::string out, err;
};

// The plain unpacking, or with `mac_steps` macOS's steps alone, as -x's fallback takes them.
Outcome unpack(const HostSystem& sys, const std::string& pkg, const std::string& work, const std::string& landing,
               std::optional<MacToolFailure> mac_steps = std::nullopt) {
    Outcome r;
    // Both streams are captured around the call. Only UnpackError is caught; anything else escapes
    // the test.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        if (mac_steps) unpackOnMac(sys, pkg, work, landing, *mac_steps);
        else unpackPackage(sys, pkg, work, landing);
    } catch (const UnpackError& e) {
        r.fatal = e.message;
    }
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

TEST(SevenzipBinary, FollowsProgramFiles) {
    {
        ScopedEnv pf("ProgramFiles", "/opt/Program Files");
        // A set ProgramFiles is joined with 7-Zip/7z.exe.
        EXPECT_EQ(sevenzipBinary(), "/opt/Program Files/7-Zip/7z.exe");
    }
    {
        ScopedEnv pf("ProgramFiles", std::nullopt);
#ifdef _WIN32
        EXPECT_EQ(sevenzipBinary(), "C:\\Program Files\\7-Zip\\7z.exe");
#else
        // Unset, the default Windows directory is used, joined with this host's separator.
        EXPECT_EQ(sevenzipBinary(), "C:\\Program Files/7-Zip/7z.exe");
#endif
    }
    {
        ScopedEnv pf("ProgramFiles", "");
        // Set but empty, ProgramFiles yields a relative path with native separators.
        EXPECT_EQ(sevenzipBinary(), fs::path("7-Zip/7z.exe").make_preferred().string());
    }
}

class Unpack : public ::testing::Test {
  protected:
    TempDir tmp;
    std::string pkg = tmp.path + "/work/BootCampESD.pkg";
    std::string work = tmp.path + "/work";
    std::string landing = tmp.path + "/out/BootCamp-041-1";

    void SetUp() override {
        fs::create_directories(work);
        fs::create_directories(landing);
        // The package only needs to exist, because no fake reads it.
        writeFile(pkg, "xar!");
    }
};

TEST_F(Unpack, WindowsRunsSevenZipFromProgramFiles) {
    std::string bin = tmp.path + "/pf/7-Zip/7z.exe";
    writeFake(bin, "echo 'from 7-Zip'");
    ScopedEnv pf("ProgramFiles", tmp.path + "/pf");
    Outcome r = unpack(HostSystem{"Windows", "AMD64"}, pkg, work, landing);
    EXPECT_EQ(r.fatal, "");
    // 7-Zip gets x, -o joined to the landing directory without a space, -y, and then the package.
    EXPECT_EQ(recorded(bin), bin + "\nx\n-o" + landing + "\n-y\n" + pkg + "\n");
    EXPECT_EQ(r.out, "Windows extraction and installation logic would run here.\n\n"
                     "Calling 7-Zip command: " + bin + " x -o" + landing + " -y " + pkg + "\n\n"
                     "from 7-Zip\n");
}

TEST_F(Unpack, WindowsRelativeLandingDirIsPassedAsGiven) {
    std::string bin = tmp.path + "/pf/7-Zip/7z.exe";
    writeFake(bin, "");
    ScopedEnv pf("ProgramFiles", tmp.path + "/pf");
    // A relative landing directory is passed unchanged, not made absolute.
    Outcome r = unpack(HostSystem{"Windows", "AMD64"}, pkg, work, "out/BootCamp-041-1");
    EXPECT_EQ(r.fatal, "");
    EXPECT_EQ(recorded(bin), bin + "\nx\n-oout/BootCamp-041-1\n-y\n" + pkg + "\n");
}

TEST_F(Unpack, WindowsSevenZipFailureEndsTheRun) {
    std::string bin = tmp.path + "/pf/7-Zip/7z.exe";
    writeFake(bin, "exit 3");
    ScopedEnv pf("ProgramFiles", tmp.path + "/pf");
    Outcome r = unpack(HostSystem{"Windows", "AMD64"}, pkg, work, landing);
    // A nonzero exit becomes fatal, naming the command and its status.
    EXPECT_EQ(r.fatal, "Command failure: " + bin + " x -o" + landing + " -y " + pkg + " exited 3.");
}

TEST_F(Unpack, WindowsWithoutSevenZip) {
    ScopedEnv pf("ProgramFiles", tmp.path + "/nowhere");
    Outcome r = unpack(HostSystem{"Windows", "AMD64"}, pkg, work, landing);
    EXPECT_EQ(r.fatal, "7-Zip not found at " + tmp.path + "/nowhere/7-Zip/7z.exe. Please install it.");
    // The announcement is printed before the binary is looked for.
    EXPECT_EQ(r.out, "Windows extraction and installation logic would run here.\n\n");
}

// pkgutil --expand PKG DIR makes DIR; tar -xz -C WORK -f PAYLOAD fills WORK.
class UnpackMac : public Unpack {
  protected:
    std::string pkgutil = tmp.path + "/tools/pkgutil";
    std::string tar = tmp.path + "/tools/tar";
    // The fake tools' paths go in HostSystem, so neither tool is looked up on PATH.
    HostSystem mac() { return HostSystem{"Darwin", "arm64", pkgutil, tar}; }
    // pkgutil's arguments are --expand PKG DIR, so $3 is DIR. The fake makes it, optionally puts a
    // Payload in it, and exits rc.
    void fakePkgutil(bool payload, int rc = 0) {
        writeFake(pkgutil, std::string("mkdir -p \"$3\"\n") + (payload ? "echo cpio > \"$3/Payload\"\n" : "") +
                               "exit " + std::to_string(rc));
    }
    // tar's arguments are -xz -C WORK -f PAYLOAD, so $3 is WORK. The fake lays out the disk image
    // under Library/Application Support/BootCamp, or only Library without it.
    void fakeTar(bool image, int rc = 0) {
        writeFake(tar, (image ? "d=\"$3/Library/Application Support/BootCamp\"\nmkdir -p \"$d\"\n"
                                "echo image-bytes > \"$d/WindowsSupport.dmg\"\n"
                              : "mkdir -p \"$3/Library\"\n") +
                           std::string("exit ") + std::to_string(rc));
    }
};

TEST_F(UnpackMac, MovesTheDiskImageIntoTheLandingDir) {
    fakePkgutil(true);
    fakeTar(true);
    Outcome r = unpack(mac(), pkg, work, landing);
    EXPECT_EQ(r.fatal, "");
    // The package is expanded into work/pkg.
    EXPECT_EQ(recorded(pkgutil), pkgutil + "\n--expand\n" + pkg + "\n" + work + "/pkg\n");
    EXPECT_EQ(recorded(tar), tar + "\n-xz\n-C\n" + work + "\n-f\n" + work + "/pkg/Payload\n");
    EXPECT_EQ(r.out, "Expanding flat package...\n\nExtracting Payload...\n\nExtracted to " + landing +
                         "/WindowsSupport.dmg.\n\n");
    EXPECT_EQ(readFile(landing + "/WindowsSupport.dmg"), "image-bytes\n");
    // The image is moved, not copied.
    EXPECT_FALSE(fs::exists(work + "/Library/Application Support/BootCamp/WindowsSupport.dmg"));
}

TEST_F(UnpackMac, EveryFailureEndsTheRunWithItsMessage) {
    struct Case {
        const char* what;
        bool has_pkgutil, payload;
        int pkgutil_rc;
        bool has_tar, image;
        int tar_rc;
        std::string fatal, out;
    };
    const std::string expanding = "Expanding flat package...\n\n";
    const std::string extracting = expanding + "Extracting Payload...\n\n";
    const std::string expand = pkgutil + " --expand " + pkg + " " + work + "/pkg";
    const std::string untar = tar + " -xz -C " + work + " -f " + work + "/pkg/Payload";
    const Case cases[] = {
        {"pkgutil fails", true, true, 1, true, true, 0, "Command failure: " + expand + " exited 1.", expanding},
        {"no payload", true, false, 0, true, true, 0, "Payload not found in package.", expanding},
        {"tar fails", true, true, 0, true, true, 2, "Command failure: " + untar + " exited 2.", extracting},
        {"no disk image", true, true, 0, true, false, 0, "WindowsSupport.dmg not found in payload.", extracting},
        {"no pkgutil", false, true, 0, true, true, 0,
         "Could not start " + pkgutil + ": [Errno 2] No such file or directory", expanding},
        {"no tar", true, true, 0, false, true, 0, "Could not start " + tar + ": [Errno 2] No such file or directory",
         extracting},
    };
    for (const Case& c : cases) {
        // Tools and outputs are cleared between cases, so no earlier case's files satisfy a later
        // one.
        fs::remove_all(tmp.path + "/tools");
        fs::remove_all(work + "/pkg");
        fs::remove_all(work + "/Library");
        if (c.has_pkgutil) fakePkgutil(c.payload, c.pkgutil_rc);
        if (c.has_tar) fakeTar(c.image, c.tar_rc);
        Outcome r = unpack(mac(), pkg, work, landing);
        EXPECT_EQ(r.fatal, c.fatal) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        // No failing case leaves anything in the landing directory.
        EXPECT_TRUE(fs::is_empty(landing)) << c.what;
    }
}

// For -x, whose own checks follow the tools: failures are reported and the run goes on.
TEST_F(UnpackMac, CheckedLaterPayloadWithoutDiskImage) {
    // With Reported, pkgutil's exit 1 and tar's exit 2 do not stop the run; the checks then find a
    // Payload but no image.
    fakePkgutil(true, 1);
    fakeTar(false, 2);
    Outcome r = unpack(mac(), pkg, work, landing, MacToolFailure::Reported);
    EXPECT_EQ(r.fatal, "");
    EXPECT_EQ(r.out, "Expanding flat package...\n\nExtracting Payload...\n\nWindowsSupport.dmg not found in payload.\n\n");
    EXPECT_TRUE(fs::is_empty(landing));
}

TEST_F(UnpackMac, CheckedLaterNoPayload) {
    fakePkgutil(false, 1);
    fakeTar(true);
    Outcome r = unpack(mac(), pkg, work, landing, MacToolFailure::Reported);
    EXPECT_EQ(r.fatal, "");
    EXPECT_EQ(r.out, "Expanding flat package...\n\nPayload not found in package.\n\n");
    // Without a Payload, tar is never started, so it leaves no record.
    EXPECT_FALSE(fs::exists(tar + ".args"));
    EXPECT_TRUE(fs::is_empty(landing));
}

TEST_F(UnpackMac, CheckedLaterToolThatCannotStartIsReportedAndTheChecksGoOn) {
    // No fakes exist: pkgutil cannot start, which is reported on stderr, and the later check still
    // reports the missing Payload on stdout.
    Outcome r = unpack(mac(), pkg, work, landing, MacToolFailure::Reported);
    EXPECT_EQ(r.fatal, "");
    EXPECT_EQ(r.err, "Could not start " + pkgutil + ": [Errno 2] No such file or directory\n");
    EXPECT_EQ(r.out, "Expanding flat package...\n\nPayload not found in package.\n\n");
}

class UnpackElsewhere : public Unpack {
  protected:
    TempDir bin_dir;
    // PATH holds only bin_dir, so 7z is found only if a test puts a fake there.
    ScopedEnv path{"PATH", bin_dir.path};
};

// 7-Zip's status 1 is a warning (data after the end of the archive), 2 and up its fatal errors.
TEST_F(UnpackElsewhere, RunsSevenZipFromPathAndEndsTheRunOnItsFatalStatuses) {
    const std::string announced = "Extraction on Linux requires 'p7zip-full' and 'dmg2img'.\n\n"
                                  "Attempting extraction with 7z...\n\n";
    // The expected command: the archive before -o and the landing directory.
    const std::string words = "7z x " + pkg + " -o" + landing;
    const std::pair<int, std::string> cases[] = {
        {0, ""},
        {1, ""},
        {2, "Command failure: " + words + " exited 2."},
        {255, "Command failure: " + words + " exited 255."},
    };
    for (const char* os : {"Linux", "FreeBSD"}) {
        for (const auto& [rc, fatal] : cases) {
            writeFake(bin_dir.path + "/7z", "exit " + std::to_string(rc));
            Outcome r = unpack(HostSystem{os, "x86_64"}, pkg, work, landing);
            EXPECT_EQ(r.fatal, fatal) << os << " " << rc;
            // The announcement comes out for every status.
            EXPECT_EQ(r.out, announced) << os << " " << rc;
            // Found on PATH; the archive comes before the output option and there is no -y.
            EXPECT_EQ(recorded(bin_dir.path + "/7z"), bin_dir.path + "/7z\nx\n" + pkg + "\n-o" + landing + "\n")
                << os;
            // The record is removed so that a stale one cannot pass the next case if 7z were not
            // run.
            fs::remove(bin_dir.path + "/7z.args");
        }
    }
}

TEST_F(UnpackElsewhere, MissingSevenZipEndsTheRunSayingWhatToDo) {
    Outcome r = unpack(HostSystem{"Linux", "x86_64"}, pkg, work, landing);
    // A missing 7z ends the run with advice, and nothing goes to stderr.
    EXPECT_EQ(r.fatal, "Could not start 7z: [Errno 2] No such file or directory. Install 7z (Debian's and Ubuntu's "
                       "p7zip-full), or use -x, which needs no other program.");
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace dromlin
