#include <gtest/gtest.h>

#include "test_support.h"
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "console/console.h"
#include "retrieval/retrieval.h"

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
    writeFile(path,
              "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s\\n' \"$0\" \"$@\" > '" + path + ".args'\n" + body + "\n",
              true);
}

std::string recorded(const std::string& path) { return readFile(path + ".args"); }

struct Outcome {
    std::string fatal;  // the fatal message, or ""
    std::string out, err;
};

Outcome unpack(const HostSystem& sys, const std::string& pkg, const std::string& work, const std::string& landing) {
    Outcome r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        unpackPackage(sys, pkg, work, landing);
    } catch (const FatalError& e) {
        r.fatal = e.message;
    }
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

TEST(SevenzipBinary, FollowsProgramFiles) {
    {
        ScopedEnv pf("ProgramFiles", "/opt/Program Files");
        EXPECT_EQ(sevenzipBinary(), "/opt/Program Files/7-Zip/7z.exe");
    }
    {
        ScopedEnv pf("ProgramFiles", std::nullopt);
#ifdef _WIN32
        EXPECT_EQ(sevenzipBinary(), "C:\\Program Files\\7-Zip\\7z.exe");
#else
        EXPECT_EQ(sevenzipBinary(), "C:\\Program Files/7-Zip/7z.exe");
#endif
    }
    {
        ScopedEnv pf("ProgramFiles", "");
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
        writeFile(pkg, "xar!");
    }
};

TEST_F(Unpack, WindowsRunsSevenZipFromProgramFiles) {
    std::string bin = tmp.path + "/pf/7-Zip/7z.exe";
    writeFake(bin, "echo 'from 7-Zip'");
    ScopedEnv pf("ProgramFiles", tmp.path + "/pf");
    Outcome r = unpack(HostSystem{"Windows", "AMD64"}, pkg, work, landing);
    EXPECT_EQ(r.fatal, "");
    EXPECT_EQ(recorded(bin), bin + "\nx\n-o" + landing + "\n-y\n" + pkg + "\n");
    EXPECT_EQ(r.out, "Windows extraction and installation logic would run here.\n\n"
                     "Calling 7-Zip command: " + bin + " x -o" + landing + " -y " + pkg + "\n\n"
                     "from 7-Zip\n");
}

TEST_F(Unpack, WindowsRelativeLandingDirIsPassedAsGiven) {
    std::string bin = tmp.path + "/pf/7-Zip/7z.exe";
    writeFake(bin, "");
    ScopedEnv pf("ProgramFiles", tmp.path + "/pf");
    Outcome r = unpack(HostSystem{"Windows", "AMD64"}, pkg, work, "out/BootCamp-041-1");
    EXPECT_EQ(r.fatal, "");
    EXPECT_EQ(recorded(bin), bin + "\nx\n-oout/BootCamp-041-1\n-y\n" + pkg + "\n");
}

TEST_F(Unpack, WindowsSevenZipFailureEndsTheRun) {
    std::string bin = tmp.path + "/pf/7-Zip/7z.exe";
    writeFake(bin, "exit 3");
    ScopedEnv pf("ProgramFiles", tmp.path + "/pf");
    Outcome r = unpack(HostSystem{"Windows", "AMD64"}, pkg, work, landing);
    EXPECT_EQ(r.fatal, "Command failure: " + bin + " x -o" + landing + " -y " + pkg + " exited 3.");
}

TEST_F(Unpack, WindowsWithoutSevenZip) {
    ScopedEnv pf("ProgramFiles", tmp.path + "/nowhere");
    Outcome r = unpack(HostSystem{"Windows", "AMD64"}, pkg, work, landing);
    EXPECT_EQ(r.fatal, "7-Zip not found at " + tmp.path + "/nowhere/7-Zip/7z.exe. Please install it.");
    EXPECT_EQ(r.out, "Windows extraction and installation logic would run here.\n\n");
}

// pkgutil --expand PKG DIR makes DIR; tar -xz -C WORK -f PAYLOAD fills WORK. Both
// fail on purpose: their exit status is not looked at.
class UnpackMac : public Unpack {
  protected:
    std::string pkgutil = tmp.path + "/tools/pkgutil";
    std::string tar = tmp.path + "/tools/tar";
    HostSystem mac() { return HostSystem{"Darwin", "arm64", pkgutil, tar}; }
    void fakePkgutil(bool payload) {
        writeFake(pkgutil, std::string("mkdir -p \"$3\"\n") + (payload ? "echo cpio > \"$3/Payload\"\n" : "") +
                               "exit 1");
    }
    void fakeTar(bool image) {
        writeFake(tar, image ? "d=\"$3/Library/Application Support/BootCamp\"\nmkdir -p \"$d\"\n"
                               "echo image-bytes > \"$d/WindowsSupport.dmg\"\nexit 2"
                             : "mkdir -p \"$3/Library\"\nexit 2");
    }
};

TEST_F(UnpackMac, MovesTheDiskImageIntoTheLandingDir) {
    fakePkgutil(true);
    fakeTar(true);
    Outcome r = unpack(mac(), pkg, work, landing);
    EXPECT_EQ(r.fatal, "");
    EXPECT_EQ(recorded(pkgutil), pkgutil + "\n--expand\n" + pkg + "\n" + work + "/pkg\n");
    EXPECT_EQ(recorded(tar), tar + "\n-xz\n-C\n" + work + "\n-f\n" + work + "/pkg/Payload\n");
    EXPECT_EQ(r.out, "Expanding flat package...\n\nExtracting Payload...\n\nExtracted to " + landing +
                         "/WindowsSupport.dmg.\n\n");
    EXPECT_EQ(readFile(landing + "/WindowsSupport.dmg"), "image-bytes\n");
    EXPECT_FALSE(fs::exists(work + "/Library/Application Support/BootCamp/WindowsSupport.dmg"));
}

TEST_F(UnpackMac, PayloadWithoutDiskImage) {
    fakePkgutil(true);
    fakeTar(false);
    Outcome r = unpack(mac(), pkg, work, landing);
    EXPECT_EQ(r.fatal, "");
    EXPECT_EQ(r.out, "Expanding flat package...\n\nExtracting Payload...\n\nWindowsSupport.dmg not found in payload.\n\n");
    EXPECT_TRUE(fs::is_empty(landing));
}

TEST_F(UnpackMac, NoPayload) {
    fakePkgutil(false);
    fakeTar(true);
    Outcome r = unpack(mac(), pkg, work, landing);
    EXPECT_EQ(r.fatal, "");
    EXPECT_EQ(r.out, "Expanding flat package...\n\nPayload not found in package.\n\n");
    EXPECT_FALSE(fs::exists(tar + ".args"));
    EXPECT_TRUE(fs::is_empty(landing));
}

TEST_F(UnpackMac, ToolThatCannotStartIsReportedAndTheChecksGoOn) {
    Outcome r = unpack(mac(), pkg, work, landing);
    EXPECT_EQ(r.fatal, "");
    EXPECT_EQ(r.err, "Could not start " + pkgutil + ": [Errno 2] No such file or directory\n");
    EXPECT_EQ(r.out, "Expanding flat package...\n\nPayload not found in package.\n\n");
}

class UnpackElsewhere : public Unpack {
  protected:
    TempDir bin_dir;
    ScopedEnv path{"PATH", bin_dir.path};
};

TEST_F(UnpackElsewhere, RunsSevenZipFromPathIgnoringItsStatus) {
    writeFake(bin_dir.path + "/7z", "exit 2");
    for (const char* os : {"Linux", "FreeBSD"}) {
        Outcome r = unpack(HostSystem{os, "x86_64"}, pkg, work, landing);
        EXPECT_EQ(r.fatal, "") << os;
        EXPECT_EQ(r.out, "Extraction on Linux requires 'p7zip-full' and 'dmg2img'.\n\n"
                         "Attempting extraction with 7z...\n\n")
            << os;
        // Found on PATH; the archive comes before the output option and there is no -y.
        EXPECT_EQ(recorded(bin_dir.path + "/7z"), bin_dir.path + "/7z\nx\n" + pkg + "\n-o" + landing + "\n") << os;
        fs::remove(bin_dir.path + "/7z.args");
    }
}

TEST_F(UnpackElsewhere, MissingSevenZipIsReportedWithoutEndingTheRun) {
    Outcome r = unpack(HostSystem{"Linux", "x86_64"}, pkg, work, landing);
    EXPECT_EQ(r.fatal, "");
    EXPECT_EQ(r.err, "Could not start 7z: [Errno 2] No such file or directory\n");
}

}  // namespace
}  // namespace dromlin
