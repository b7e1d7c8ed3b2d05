/*
 * Tests the steps that locate and run the driver installer from an unpacked download: searching a
 * tree for the installer file, building the msiexec command, the registry text applied afterwards,
 * and showing the install log. The cases that run programs put shell scripts named like the
 * Windows tools (cmd, regedit.exe, 7z.exe) first on PATH or under ProgramFiles. Each script writes
 * its arguments into the temporary directory, so the test can check what was called and how. The
 * RunInstaller fixture also changes the current directory, because the log path follows it, and
 * changes it back in TearDown.
 */
#include <gtest/gtest.h>

#include "test_support.h"
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fs.h"
#include "retrieval/errors.h"
#include "retrieval/install-internal.h"
#include "retrieval/install.h"

namespace dromlin {
namespace {

namespace fs = std::filesystem;

using testing_support::readFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::writeFile;

TEST(FindInstaller, Table) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::optional<std::string> found;  // relative to the root
    };
    // The 64-bit name wins only between files at the same depth. A plain name nearer the root
    // beats a deeper 64-bit one. Matching is exact, so other letter case, an extra extension or
    // another number is not found.
    const Case cases[] = {
        {"64-bit preferred in one directory", {"BootCamp.msi", "BootCamp64.msi"}, "BootCamp64.msi"},
        {"plain one alone", {"Drivers/Apple/BootCamp.msi"}, "Drivers/Apple/BootCamp.msi"},
        {"a shallower plain one beats a deeper 64-bit one",
         {"BootCamp/BootCamp.msi", "BootCamp/Drivers/Apple/BootCamp64.msi"},
         "BootCamp/BootCamp.msi"},
        {"deep 64-bit one is found", {"a/b/c/d/BootCamp64.msi", "a/b/c/d/BootCamp.msi"}, "a/b/c/d/BootCamp64.msi"},
        {"names are exact", {"bootcamp64.msi", "BootCamp64.msi.txt", "x/BootCamp32.msi"}, std::nullopt},
        {"nothing there", {"setup.exe"}, std::nullopt},
    };
    for (const Case& c : cases) {
        // Each row gets a fresh root, so one row's files never affect the next.
        TempDir root;
        for (const std::string& f : c.files) writeFile(root.path + "/" + f, "msi");
        std::optional<std::string> found = findInstaller(root.path);
        // The expected result is the root joined to the relative path with "/", so the comparison
        // relies on that exact spelling.
        if (c.found) EXPECT_EQ(found, root.path + "/" + *c.found) << c.name;
        else EXPECT_EQ(found, std::nullopt) << c.name;
    }
}

// A directory the search cannot read is an error naming it, not an installer that is not there.
TEST(FindInstaller, UnreadableDirectoryIsAnError) {
    TempDir root;
    try {
        findInstaller(root.path + "/absent");
        // Reached only if findInstaller returns instead of throwing, even with nullopt.
        ADD_FAILURE() << "no error";
    } catch (const FsError& e) {
        EXPECT_EQ(e.message, "Could not read " + root.path + "/absent: No such file or directory");
    }
}

TEST(InstallerCommand, Words) {
    // The installer and log paths pass through unchanged as single words, backslashes included,
    // with no quoting added.
    EXPECT_EQ(installerCommand("D:\\x\\BootCamp64.msi", "C:\\here\\BootCamp_Install.log"),
              (std::vector<std::string>{"cmd", "/c", "msiexec", "/i", "D:\\x\\BootCamp64.msi", "/qb-", "/norestart",
                                        "/log", "C:\\here\\BootCamp_Install.log"}));
}

TEST(PostInstallRegistryText, FourLines) {
    // Every line ends in CRLF, including the blank second one, and the text sets one DWORD value
    // to zero under the current user's key.
    EXPECT_EQ(postInstallRegistryText(),
              "Windows Registry Editor Version 5.00\r\n"
              "\r\n"
              "[HKEY_CURRENT_USER\\Software\\Apple Inc.\\Apple Keyboard Support]\r\n"
              "\"FirstTimeRun\"=dword:00000000\r\n");
}

// The nested archives are opened one by one (here by a 7-Zip that finds
// nothing in them); without an installer the step fails and the files stay.
TEST(InstallBootCamp, WithoutAnInstallerItIsAnInstallErrorAndTheFilesStay) {
    // Without nested, only a text file is present and the archive tool must not run. With nested,
    // the .dmg file makes the step call the tool, and 7z.args records that call.
    for (bool nested : {false, true}) {
        TempDir tmp;
        std::string landing = tmp.path + "/BootCamp-041-1";
        writeFile(landing + "/Readme.txt", "no installer");
        if (nested) writeFile(landing + "/WindowsSupport.dmg", "an image without an installer");
        std::string sevenzip = tmp.path + "/pf/7-Zip/7z.exe";
        // The script only appends its arguments to 7z.args and extracts nothing, so 7z.args exists
        // exactly when the tool was invoked.
        writeFile(sevenzip, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + tmp.path + "/7z.args'\n", true);
        // Pointing ProgramFiles at the temporary tree makes this script the tool found under it.
        ScopedEnv pf("ProgramFiles", tmp.path + "/pf");
        std::string message;
        // Progress output is captured only to keep it off the console; it is read and dropped
        // after the call.
        testing::internal::CaptureStdout();
        try {
            // The host is passed in explicitly, so the Windows path runs on any machine.
            installBootCamp(HostSystem{"Windows", "AMD64"}, landing, false);
        } catch (const InstallError& e) {
            message = e.message;
        }
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(message, "No Boot Camp installer (BootCamp64.msi or BootCamp.msi) found in " + landing + ".");
        // The unpacked files are still in place after the failure.
        EXPECT_EQ(readFile(landing + "/Readme.txt"), "no installer");
        EXPECT_EQ(fs::exists(tmp.path + "/7z.args"), nested);
    }
}

// Runs the installer step in a scratch current directory with stand-in
// `cmd` and `regedit.exe` first on PATH.
class RunInstaller : public ::testing::Test {
  protected:
    TempDir tmp;
    std::string bin = tmp.path + "/bin";
    std::string cwd = tmp.path + "/cwd";
    std::string logpath = cwd + "/BootCamp_Install.log";
    std::string installer = tmp.path + "/landing/BootCamp/Drivers/Apple/BootCamp64.msi";
    // Filled in SetUp only after the scripts exist, so PATH never points at an empty directory.
    std::optional<ScopedEnv> path;
    // Read when the fixture is built, before SetUp changes directory, so TearDown can return here.
    std::string old_cwd = fs::current_path().string();

    void SetUp() override {
        fs::create_directories(cwd);
        writeFile(installer, "msi");
        // cmd copies a prepared log, if any, to the path it was given last.
        writeFile(bin + "/cmd",
                  "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s\\n' \"$@\" > '" + tmp.path +
                      "/cmd.args'\nfor last; do :; done\n"
                      "if [ -f '" + tmp.path + "/log' ]; then cp '" + tmp.path + "/log' \"$last\"; fi\n",
                  true);
        // regedit.exe keeps a copy of the file while it still exists.
        writeFile(bin + "/regedit.exe",
                  "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s\\n' \"$@\" > '" + tmp.path +
                      "/regedit.args'\ncp \"$2\" '" + tmp.path + "/reg-seen'\n",
                  true);
        // PATH then holds only the bin directory, which is why each script sets PATH back to
        // /usr/bin:/bin before it calls printf or cp.
        path.emplace("PATH", bin);
        // The log path given to msiexec is built from the current directory, so this makes it
        // equal logpath.
        fs::current_path(cwd);
    }
    void TearDown() override { fs::current_path(old_cwd); }

    struct Outcome {
        std::string fatal, out;
    };
    // Keeps any InstallError message apart from what was printed, so tests can tell a log problem
    // that is reported on stdout from one that is thrown.
    Outcome run() {
        Outcome o;
        testing::internal::CaptureStdout();
        try {
            runInstaller(installer);
        } catch (const InstallError& e) {
            o.fatal = e.message;
        }
        o.out = testing::internal::GetCapturedStdout();
        return o;
    }
    // The header printed before the log text; the command shown is the installerCommand words
    // joined by spaces.
    std::string announced() {
        return "Executing command: 'cmd /c msiexec /i " + installer + " /qb- /norestart /log " + logpath +
               "'\n\nInstall log output:\n\n";
    }
    void expectRegistrySettingApplied() {
        std::string args = readFile(tmp.path + "/regedit.args");
        // rfind from position 0 matches only at the start, so this checks that the first argument
        // line is /s.
        ASSERT_EQ(args.rfind("/s\n", 0), 0u) << args;
        // Removes the three characters of "/s\n" and the final newline, leaving the file argument;
        // the next check confirms there were exactly two arguments.
        std::string reg_file = args.substr(3, args.size() - 4);
        EXPECT_EQ(args, "/s\n" + reg_file + "\n");
        EXPECT_EQ(fs::path(reg_file).extension(), ".reg");
        EXPECT_TRUE(fs::path(reg_file).is_absolute());
        // reg-seen was copied while the script ran, so it shows the file's content even though the
        // file is deleted afterwards.
        EXPECT_EQ(readFile(tmp.path + "/reg-seen"), postInstallRegistryText());
        EXPECT_FALSE(fs::exists(reg_file));
    }
};

TEST_F(RunInstaller, ShowsTheUtf16LogAndAppliesTheSetting) {
    // 14 bytes: a little-endian byte order mark followed by six two-byte units. The output must
    // show them as UTF-8, with é becoming C3 A9.
    writeFile(tmp.path + "/log", std::string("\xFF\xFE" "O\0K\0 \0\xE9\0\r\0\n\0", 14));
    Outcome o = run();
    EXPECT_EQ(o.fatal, "");
    EXPECT_EQ(readFile(tmp.path + "/cmd.args"),
              "/c\nmsiexec\n/i\n" + installer + "\n/qb-\n/norestart\n/log\n" + logpath + "\n");
    // The log's own CRLF is kept, and one more newline follows it.
    EXPECT_EQ(o.out, announced() + "OK \xC3\xA9\r\n\n");
    expectRegistrySettingApplied();
}

TEST_F(RunInstaller, MissingLogIsReportedAndTheSettingStillApplies) {
    Outcome o = run();
    EXPECT_EQ(o.fatal, "");
    // No log was prepared, so cmd copied nothing. The step prints the missing path and carries on
    // without throwing.
    EXPECT_EQ(o.out, announced() + "Log file not found at " + logpath + "\n");
    expectRegistrySettingApplied();
}

TEST_F(RunInstaller, UnreadableLogIsReportedAndTheSettingStillApplies) {
    // A NUL byte marks it as UTF-16 (without one it would be 8-bit text), and its length is odd.
    writeFile(tmp.path + "/log", std::string("od\0", 3));
    Outcome o = run();
    EXPECT_EQ(o.fatal, "");
    // A log that cannot be decoded is reported in the output, not thrown, and the registry step
    // still runs.
    EXPECT_EQ(o.out, announced() + "Error reading log file: UTF-16 data has an odd number of bytes\n");
    expectRegistrySettingApplied();
}

}  // namespace
}  // namespace dromlin
