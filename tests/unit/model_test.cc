/*
 * Tests how the machine model is found: from wmic's XML on Windows, from system_profiler's plist
 * on macOS and from the DMI vendor and product name strings, then through getMachineModel, which
 * runs those tools. The MachineModel fixture points PATH at a temporary folder, so only the fake
 * tools made by writeFakeTool can run. Each fake tool saves its arguments to a file, which lets a
 * test check both how the tool was called and whether it ran. The last tests cover tools that
 * cannot start and raw output read while standard error fills.
 */
#include <gtest/gtest.h>

#include "test_support.h"
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "console/console.h"
#include "model/model.h"

namespace dromlin {
namespace {

namespace fs = std::filesystem;

using testing_support::readFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::utf16le;
using testing_support::writeFile;

// A stand-in tool: records its arguments one per line, chatters on standard
// error, prints `output_file` and fails, none of which may matter.
void writeFakeTool(const std::string& dir, const std::string& name, const std::string& output_file) {
    // PATH is reset inside the script, so cat works while the test's PATH holds only the tools
    // folder; the exit status of 1 and the noise on standard error test that only standard output
    // is read.
    writeFile(dir + "/" + name,
              "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s\\n' \"$@\" > '" + dir + "/" + name +
                  ".args'\necho 'noise on standard error' >&2\ncat '" + output_file + "'\nexit 1\n",
              true);
}

std::string fixture(const std::string& name) { return readFile(std::string(DROMLIN_TEST_DATA) + "/" + name); }

// Wraps the given values in the RAWXML document wmic writes for this query.
std::string wmicXml(const std::string& values) {
    return "<?xml version=\"1.0\"?><COMMAND SEQUENCENUM=\"1\" LOCALE=\"MS_409\"><REQUEST>"
           "<COMMANDLINE>wmic computersystem get model /format:RAWXML</COMMANDLINE></REQUEST>"
           "<RESULTS NODE=\"HOST\"><CIM>" +
           values + "</CIM></RESULTS></COMMAND>";
}

// One Win32_ComputerSystem instance whose Model property holds `value`.
std::string instance(const std::string& value) {
    return "<INSTANCE CLASSNAME=\"Win32_ComputerSystem\"><PROPERTY NAME=\"Model\" TYPE=\"string\">" + value +
           "</PROPERTY></INSTANCE>";
}

TEST(ModelFromWmicXml, Table) {
    struct Case {
        const char* name;
        std::string document;
        std::optional<std::string> model;
    };
    // Only the first VALUE element in document order counts, at any depth. An empty first value
    // gives no model even when a later one has text, and blanks are kept as they are.
    const Case cases[] = {
        {"one value", wmicXml(instance("<VALUE>MacBookPro14,3</VALUE>")), "MacBookPro14,3"},
        {"first of several",
         wmicXml(instance("<VALUE>iMac18,1</VALUE>") + instance("<VALUE>Macmini8,1</VALUE>")), "iMac18,1"},
        {"first in document order, however deep",
         wmicXml(instance("<X><Y><VALUE>deep</VALUE></Y></X>") + "<VALUE>shallow</VALUE>"), "deep"},
        {"blanks kept", wmicXml(instance("<VALUE> iMac18,1 </VALUE>")), " iMac18,1 "},
        {"entities decoded", wmicXml(instance("<VALUE>A&amp;B</VALUE>")), "A&B"},
        {"cdata", wmicXml(instance("<VALUE><![CDATA[iMac18,1]]></VALUE>")), "iMac18,1"},
        {"empty value", wmicXml(instance("<VALUE></VALUE>")), std::nullopt},
        {"self-closed value", wmicXml(instance("<VALUE/>")), std::nullopt},
        {"empty first value wins over a later one",
         wmicXml(instance("<VALUE/>") + instance("<VALUE>iMac18,1</VALUE>")), std::nullopt},
        {"no value", wmicXml(instance("")), std::nullopt},
        {"value-like names do not count", wmicXml(instance("<VALUES>x</VALUES><value>y</value>")), std::nullopt},
        {"UTF-16 with BOM",
         utf16le("<?xml version=\"1.0\" encoding=\"UTF-16\"?><COMMAND><RESULTS><CIM>"
                 "<VALUE>Mod\xE8le1,1</VALUE></CIM></RESULTS></COMMAND>"),
         "Mod\xC3\xA8le1,1"},
    };
    for (const Case& c : cases) EXPECT_EQ(modelFromWmicXml(c.document), c.model) << c.name;
}

TEST(ModelFromWmicXml, MalformedOutputIsAnError) {
    try {
        // A VALUE element that is never closed must give a ModelError, not a missing model.
        modelFromWmicXml("<COMMAND><VALUE>x</COMMAND>");
        FAIL() << "accepted";
    } catch (const ModelError& e) {
        EXPECT_EQ(e.message.rfind("Could not read the output of wmic: ", 0), 0u) << e.message;
    }
}

TEST(ModelFromSystemProfiler, Table) {
    struct Case {
        const char* name;
        std::string document;
        std::optional<std::string> model;
    };
    // Only the first element of the root array is read, and machine_model must be a string.
    const Case cases[] = {
        {"sample", fixture("system_profiler.plist"), "MacBookPro14,3"},
        {"no _items", fixture("system_profiler_no_items.plist"), std::nullopt},
        {"empty array", "<plist><array/></plist>", std::nullopt},
        {"root not an array", "<plist><dict/></plist>", std::nullopt},
        {"empty _items", "<plist><array><dict><key>_items</key><array/></dict></array></plist>", std::nullopt},
        {"model not a string",
         "<plist><array><dict><key>_items</key><array><dict><key>machine_model</key><integer>1</integer>"
         "</dict></array></dict></array></plist>",
         std::nullopt},
        {"only element 0 counts",
         "<plist><array><dict/><dict><key>_items</key><array><dict><key>machine_model</key>"
         "<string>iMac18,1</string></dict></array></dict></array></plist>",
         std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(modelFromSystemProfiler(c.document), c.model) << c.name;
    try {
        // Text that is not a plist must give a ModelError, not a missing model.
        modelFromSystemProfiler("Error: no such data type\n");
        ADD_FAILURE() << "accepted";
    } catch (const ModelError& e) {
        EXPECT_EQ(e.message.rfind("Could not read the output of system_profiler: ", 0), 0u) << e.message;
    }
}

TEST(ModelFromDmi, Table) {
    struct Case {
        const char* vendor;
        const char* product_name;
        std::optional<std::string> model;
    };
    // The vendor must be exactly "Apple Inc." with at most one newline after it. The product name
    // must be one whole model identifier with at most one newline after it.
    const Case cases[] = {
        {"Apple Inc.\n", "MacBookPro14,3\n", "MacBookPro14,3"},
        {"Apple Inc.", "iMac18,1", "iMac18,1"},
        // Another vendor, or Apple's name spelt otherwise.
        {"LENOVO\n", "MacBookPro14,3\n", std::nullopt},
        {"Apple Inc\n", "MacBookPro14,3\n", std::nullopt},
        {"apple inc.\n", "MacBookPro14,3\n", std::nullopt},
        {" Apple Inc.\n", "MacBookPro14,3\n", std::nullopt},
        // The name must be a model identifier as a whole.
        {"Apple Inc.\n", "Mac-06F11FD93F0323C5\n", std::nullopt},
        {"Apple Inc.\n", "MacBookPro14,3 \n", std::nullopt},
        {"Apple Inc.\n", "MacBookPro14,31\n", std::nullopt},
        {"Apple Inc.\n", "MacBookProMaxi14,3\n", std::nullopt},
        {"Apple Inc.\n", "MacBookPro10,1\n", std::nullopt},
        {"Apple Inc.\n", "MacBookPro14,3\n\n", std::nullopt},
        {"Apple Inc.\n", "MacBookPro14,3iMac18,1\n", std::nullopt},
        {"Apple Inc.\n", "\n", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(modelFromDmi(c.vendor, c.product_name), c.model) << c.vendor << " | " << c.product_name;
}

class MachineModel : public ::testing::Test {
  protected:
    TempDir tools;
    // Built after tools, whose path it uses; PATH holds only that folder, so a tool not written
    // there cannot be found.
    ScopedEnv path{"PATH", tools.path};

    std::string args(const std::string& tool) { return readFile(tools.path + "/" + tool + ".args"); }
    // The arguments file exists only if the fake tool ran.
    bool ran(const std::string& tool) { return fs::exists(tools.path + "/" + tool + ".args"); }
};

TEST_F(MachineModel, WindowsAsksWmic) {
    writeFile(tools.path + "/wmic.out", wmicXml(instance("<VALUE>MacBookPro15,1</VALUE>")));
    writeFakeTool(tools.path, "wmic", tools.path + "/wmic.out");
    EXPECT_EQ(getMachineModel(HostSystem{System::Windows, "AMD64"}), "MacBookPro15,1");
    // Each argument on a line of its own, as the fake tool saved them.
    EXPECT_EQ(args("wmic"), "computersystem\nget\nmodel\n/format:RAWXML\n");
}

TEST_F(MachineModel, WindowsWithoutValueHasNoModel) {
    writeFile(tools.path + "/wmic.out", wmicXml(instance("<VALUE/>")));
    writeFakeTool(tools.path, "wmic", tools.path + "/wmic.out");
    EXPECT_EQ(getMachineModel(HostSystem{System::Windows, "AMD64"}), std::nullopt);
}

TEST_F(MachineModel, DarwinAsksSystemProfiler) {
    writeFakeTool(tools.path, "system_profiler", std::string(DROMLIN_TEST_DATA) + "/system_profiler.plist");
    EXPECT_EQ(getMachineModel(HostSystem{System::MacOS, "arm64"}), "MacBookPro14,3");
    EXPECT_EQ(args("system_profiler"), "SPHardwareDataType\n-xml\n");
}

TEST_F(MachineModel, OtherSystemsRunNothing) {
    writeFakeTool(tools.path, "wmic", "/dev/null");
    writeFakeTool(tools.path, "system_profiler", "/dev/null");
    // Names are matched by case, so lower-case "windows" and "darwin" give neither system, and no
    // model.
    for (const char* os : {"FreeBSD", "windows", "darwin", ""})
        EXPECT_EQ(getMachineModel(HostSystem{systemNamed(os), "x86_64"}), std::nullopt) << os;
    // Linux reads the firmware's fields from files (the e2e tests give it some): what it finds
    // depends on this machine, and what counts here is that it runs no tool.
    getMachineModel(HostSystem{System::Linux, "x86_64"});
    EXPECT_FALSE(ran("wmic"));
    EXPECT_FALSE(ran("system_profiler"));
}

TEST_F(MachineModel, ToolThatCannotStartEndsTheRun) {
    struct Case {
        const char* os;
        bool present_but_not_executable;
        std::string message;
    };
    const Case cases[] = {
        {"Windows", false,
         "Error executing command 'wmic computersystem get model /format:RAWXML': [Errno 2] No such file or "
         "directory"},
        {"Darwin", false,
         "Error executing command 'system_profiler SPHardwareDataType -xml': [Errno 2] No such file or directory"},
        {"Windows", true,
         "Error executing command 'wmic computersystem get model /format:RAWXML': [Errno 13] Permission denied"},
    };
    for (const Case& c : cases) {
        // Removed at the start of each case, so one case's wmic never lingers into the next.
        fs::remove(tools.path + "/wmic");
        // Written without the flag the fake tools pass, so the file exists but cannot be run,
        // which gives Errno 13 in place of Errno 2.
        if (c.present_but_not_executable) writeFile(tools.path + "/wmic", "#!/bin/sh\n");
        try {
            getMachineModel(HostSystem{systemNamed(c.os), "AMD64"});
            ADD_FAILURE() << c.os << ": no error";
        } catch (const ModelError& e) {
            EXPECT_EQ(e.message, c.message);
        }
    }
}

TEST_F(MachineModel, CommandOutputIsRawStdoutWhileStderrIsDrained) {
    // A NUL and a 0xFF byte, which the output must keep.
    std::string binary("out\0put\xFF\n", 9);
    writeFile(tools.path + "/payload", binary);
    // More on standard error than a pipe holds, before anything on standard output.
    writeFile(tools.path + "/chatty",
              "#!/bin/sh\nPATH=/usr/bin:/bin\nhead -c 1000000 /dev/zero >&2\ncat '" + tools.path +
                  "/payload'\nexit 7\n",
              true);
    // Exit status 7 must not fail the call, and standard output must come back byte for byte.
    EXPECT_EQ(getCommandOutput({"chatty"}), binary);
}

}  // namespace
}  // namespace dromlin
