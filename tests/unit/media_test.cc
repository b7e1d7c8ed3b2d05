/*
 * Tests the record of what dromlin wrote to a Windows installation medium, the check that a folder
 * is such a medium, the refusals before writing over entries it did not write or files too large
 * for FAT, and the lines shown after writing. parseMediaRecord must read back what mediaRecordText
 * writes and reject any other text that could widen what a run removes. Medium builds a fake
 * medium in a temporary directory, and refusalOf turns a DownloadError into its message, so each
 * case compares one string.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "retrieval/media.h"
#include "retrieval/errors.h"
#include "test_support.h"

namespace dromlin {
namespace {

using testing_support::TempDir;
using testing_support::writeFile;

// Returns the message of a DownloadError thrown by f, or "" when f returns; any other exception
// passes through to the test.
std::string refusalOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const DownloadError& e) {
        return e.message;
    }
    return "";
}

TEST(MediaRecord, ReadsBackWhatIsWritten) {
    // Entry names with a dollar sign and a space, to show they are written as they are.
    MediaRecord record{"041-91758", {"$WinPEDriver$", "AutoUnattend.xml", "BootCamp", "Read Me.txt"}};
    std::string text = mediaRecordText(record);
    EXPECT_EQ(text,
              "dromlin windows medium 1\nproduct 041-91758\nentry $WinPEDriver$\nentry AutoUnattend.xml\n"
              "entry BootCamp\nentry Read Me.txt\n");
    // The text must parse back to the same product and the same entries in the same order.
    std::optional<MediaRecord> back = parseMediaRecord(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->product_id, record.product_id);
    EXPECT_EQ(back->entries, record.entries);
}

// A record decides what a run may remove from the medium: anything else it
// might say counts as no record at all.
TEST(MediaRecord, HostileRecordsAreNone) {
    const std::string head = "dromlin windows medium 1\nproduct 041-1\n";
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"another header", "dromlin windows medium 2\nproduct 041-1\n"},
        {"no product", "dromlin windows medium 1\n"},
        {"a last line without its end", head + "entry BootCamp"},
        {"carriage returns", "dromlin windows medium 1\r\nproduct 041-1\r\n"},
        {"an empty entry", head + "entry \n"},
        {"a path", head + "entry BootCamp/Drivers\n"},
        {"a Windows path", head + "entry ..\\Windows\n"},
        {"the parent", head + "entry ..\n"},
        {"a control character", head + std::string("entry a\x01" "b\n")},
        {"a NUL", head + std::string("entry a\0b\n", 10)},
        {"the medium's own sources", head + "entry SOURCES\n"},
        {"the medium's own setup.exe", head + "entry Setup.Exe\n"},
        {"the record itself", head + "entry .dromlin-media\n"},
        {"one entry twice in two cases", head + "entry BootCamp\nentry bootcamp\n"},
        {"an unknown field", head + "remove BootCamp\n"},
        {"a product with a separator", "dromlin windows medium 1\nproduct ../041\n"},
    };
    // Every case must give no record at all.
    for (const auto& [name, text] : cases) EXPECT_FALSE(parseMediaRecord(text)) << name;
}

// A made-up medium under a temporary directory.
struct Medium {
    TempDir tmp;
    // Set from tmp, which is declared first and so built first; swapping the two members would
    // read a path not yet set.
    std::string root = tmp.path;
    void file(const std::string& rel, const std::string& content = "x") { writeFile(root + "/" + rel, content); }
    void folder(const std::string& rel) { std::filesystem::create_directories(root + "/" + rel); }
};

TEST(Medium, TellsAWindowsMediumByItsNamesInAnyCase) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        bool medium;
    };
    const Case cases[] = {
        {"as Microsoft's ISO spells them", {"setup.exe", "sources/install.wim"}, true},
        {"upper case, as FAT keeps short names", {"SETUP.EXE", "SOURCES/INSTALL.WIM"}, true},
        {"mixed, an ESD image", {"Setup.EXE", "Sources/Install.esd"}, true},
        {"a split image", {"setup.exe", "sources/install.swm", "sources/install2.swm"}, true},
        {"no setup.exe", {"sources/install.wim"}, false},
        {"no install image", {"setup.exe", "sources/boot.wim"}, false},
        {"the image at the root", {"setup.exe", "install.wim"}, false},
        {"an empty stick", {}, false},
    };
    // A fresh medium for each case, so files from one case never reach the next.
    for (const Case& c : cases) {
        Medium m;
        for (const std::string& f : c.files) m.file(f);
        std::string refusal = refusalOf([&] { inspectMedium(m.root); });
        if (c.medium) {
            EXPECT_EQ(refusal, "") << c.name;
        } else {
            // The refusal names the root twice: once as the medium it refuses, and once as the -o
            // target for writing the folder alone.
            EXPECT_EQ(refusal, m.root +
                                   " does not look like a Windows installation medium (no sources/install.wim, "
                                   "install.esd or install.swm); write the folder alone with -x -o " +
                                   m.root + ".")
                << c.name;
        }
    }
    Medium m;
    // A folder named setup.exe together with an install image, so only the kind of entry tells it
    // from a medium.
    m.folder("setup.exe");
    m.file("sources/install.wim");
    EXPECT_NE(refusalOf([&] { inspectMedium(m.root); }), "") << "a folder named setup.exe is not the program";
    // A path that is missing and a path to a file are both reported as a medium that does not
    // exist.
    EXPECT_EQ(refusalOf([&] { inspectMedium(m.root + "/nowhere"); }),
              "Windows installation medium " + m.root + "/nowhere does not exist!");
    EXPECT_EQ(refusalOf([&] { inspectMedium(m.root + "/sources/install.wim"); }),
              "Windows installation medium " + m.root + "/sources/install.wim does not exist!");
}

TEST(Medium, EntriesDromlinDidNotWriteAreNamedAndTheRecordsAreNot) {
    // The names dromlin writes, which refuseForeignEntries looks for on the medium.
    const std::vector<std::string> writes = expectedMediaEntries();
    struct Case {
        const char* name;
        std::vector<std::string> files, folders;
        std::string record;  // "" for none
        std::string foreign;  // what the refusal names, "" for none
    };
    const std::string ours =
        "dromlin windows medium 1\nproduct 041-1\nentry $WinPEDriver$\nentry AutoUnattend.xml\nentry BootCamp\n";
    const Case cases[] = {
        {"a plain medium", {}, {}, "", ""},
        {"files first, then folders, each in name order",
         {"AutoUnattend.xml"}, {"$WinPEDriver$", "BootCamp"}, "", "AutoUnattend.xml, $WinPEDriver$ and BootCamp"},
        {"in another case", {"autounattend.xml"}, {"$winpedriver$"}, "", "autounattend.xml and $winpedriver$"},
        {"what the record names is ours", {"AutoUnattend.xml"}, {"$WinPEDriver$", "BootCamp"}, ours, ""},
        {"in another case than recorded", {"AUTOUNATTEND.XML"}, {"BOOTCAMP"}, ours, ""},
        {"a record of some entries only",
         {"AutoUnattend.xml"}, {"BootCamp"},
         "dromlin windows medium 1\nproduct 041-1\nentry BootCamp\n", "AutoUnattend.xml"},
        {"a record that does not read is not one",
         {"AutoUnattend.xml"}, {}, "dromlin windows medium 1\nproduct 041-1\nentry AutoUnattend.xml",
         ".dromlin-media and AutoUnattend.xml"},
        {"other entries are left alone", {"autorun.inf", "bootmgr"}, {"boot", "efi"}, "", ""},
    };
    for (const Case& c : cases) {
        Medium m;
        m.file("setup.exe");
        m.file("sources/install.wim");
        for (const std::string& f : c.files) m.file(f);
        for (const std::string& d : c.folders) m.folder(d);
        // The record file is written only for cases that give one.
        if (!c.record.empty()) m.file(".dromlin-media", c.record);
        // A root is got from inspectMedium before refuseForeignEntries can be asked about it.
        MediumRoot root = inspectMedium(m.root);
        std::string refusal = refusalOf([&] { refuseForeignEntries(root, writes); });
        // Files come before folders, each in name order, and names are joined with commas and a
        // last "and".
        EXPECT_EQ(refusal, c.foreign.empty() ? ""
                                             : m.root + " already holds " + c.foreign +
                                                   ", which dromlin did not write; remove them or use another medium.")
            << c.name;
    }
}

TEST(Medium, AFileBeyondTheFileSystemsLimitIsNamed) {
    VolumeTree tree;
    // A file of exactly FAT_LARGEST_FILE bytes must pass.
    tree.entries.push_back(ImageEntry{ImageEntry::Directory, {"BootCamp"}, 0, std::nullopt, {}});
    tree.entries.push_back(ImageEntry{ImageEntry::File, {"BootCamp", "small.msi"}, FAT_LARGEST_FILE, std::nullopt, {}});
    EXPECT_EQ(refusalOf([&] { refuseFilesTooLarge(tree, "/media/STICK", FAT_LARGEST_FILE); }), "");
    tree.entries.push_back(
        ImageEntry{ImageEntry::File, {"BootCamp", "big.pkg"}, FAT_LARGEST_FILE + 1, std::nullopt, {}});
    // The message's 4294967296 is FAT_LARGEST_FILE + 1, and the path is joined with a slash.
    EXPECT_EQ(refusalOf([&] { refuseFilesTooLarge(tree, "/media/STICK", FAT_LARGEST_FILE); }),
              "/media/STICK is a FAT volume, which cannot hold BootCamp/big.pkg (4294967296 bytes, 4 GiB or more); "
              "write the folder alone with -x -o onto another disk.");
}

TEST(Medium, ClosingLinesSayWhatIsWhereAndWhatComesNext) {
    // Three lines when the drivers and the answer file were written; the middle line names only
    // what Setup itself reads.
    EXPECT_EQ(mediaClosingLines("E:\\", {"$WinPEDriver$", "AutoUnattend.xml", "BootCamp"}),
              (std::vector<std::string>{
                  "Wrote $WinPEDriver$, AutoUnattend.xml and BootCamp to the root of E:\\.",
                  "Windows Setup reads $WinPEDriver$ and AutoUnattend.xml from there: start the Mac from this medium "
                  "(hold Option at start-up) and install Windows.",
                  "Once Windows runs, BootCamp\\setup.exe on this medium installs the rest; run it as administrator "
                  "if it has not started by itself.",
              }));
    // An older package without the answer file or the drivers for Setup.
    EXPECT_EQ(mediaClosingLines("/media/STICK", {"BootCamp"}),
              (std::vector<std::string>{
                  "Wrote BootCamp to the root of /media/STICK.",
                  "Once Windows runs, BootCamp\\setup.exe on this medium installs the rest; run it as administrator "
                  "if it has not started by itself.",
              }));
}

}  // namespace
}  // namespace dromlin
