#include "platform/filenames.h"

#include <gtest/gtest.h>

namespace dromlin {
namespace {

const HostSystem LINUX{System::Linux, "x86_64"};
const HostSystem WINDOWS{System::Windows, "AMD64"};

TEST(EntryName, RefusesWhatReachesPastTheDirectory) {
    // (name, an entry name on Linux, on Windows)
    const struct {
        std::string name;
        bool on_linux, on_windows;
    } cases[] = {
        {"setup.exe", true, true},
        {"...", true, true},
        {".hidden", true, true},
        {"", false, false},
        {".", false, false},
        {"..", false, false},
        {"a/b", false, false},
        {"/", false, false},
        {std::string("a\0b", 3), false, false},
        {"a\\b", true, false},
        {"..\\x", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isEntryName(c.name, LINUX), c.on_linux);
        EXPECT_EQ(isEntryName(c.name, WINDOWS), c.on_windows);
    }
}

TEST(PlainWindowsName, OneRuleForRefusingAndRewriting) {
    // (name, whether Windows keeps it as an ordinary file, the name made plain)
    const struct {
        const char* name;
        bool plain;
        const char* rewritten;
    } cases[] = {
        {"setup.exe", true, "setup.exe"},
        {"$WinPEDriver$", true, "$WinPEDriver$"},
        {"\xc3\xa9t\xc3\xa9.txt", true, "\xc3\xa9t\xc3\xa9.txt"},
        {".hidden", true, ".hidden"},
        {"C:evil", false, "C_evil"},
        {"ab:stream.pkg", false, "ab_stream.pkg"},
        {"what?<>|*\".txt", false, "what______.txt"},
        {"tab\there", false, "tab_here"},
        {"\x7f", true, "\x7f"},
        {"trailing. .", false, "trailing___"},
        {"pkg ", false, "pkg_"},
        {"...", false, "___"},
        // Devices, alone or with an extension, in any case, blanks before the dot ignored.
        {"CON", false, "CON_"},
        {"con.txt", false, "con_.txt"},
        {"Con .txt", false, "Con _.txt"},
        {"prn.a.b", false, "prn_.a.b"},
        {"AUX", false, "AUX_"},
        {"nul.pkg", false, "nul_.pkg"},
        {"CONIN$", false, "CONIN$_"},
        {"conout$.log", false, "conout$_.log"},
        {"COM0", false, "COM0_"},
        {"com9.inf", false, "com9_.inf"},
        {"Lpt1.txt", false, "Lpt1_.txt"},
        {"LPT9", false, "LPT9_"},
        // Windows strips the dot and opens the device; its "_" makes a plain name already.
        {"CON.", false, "CON_"},
        // Names that only begin like a device.
        {"COM10", true, "COM10"},
        {"COMX", true, "COMX"},
        {"CONSOLE.pkg", true, "CONSOLE.pkg"},
        {"xCON", true, "xCON"},
        {"CONIN", true, "CONIN"},
        {"AUX_", true, "AUX_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isPlainWindowsName(c.name), c.plain);
        EXPECT_EQ(plainWindowsName(c.name), c.rewritten);
        // What the rewriting gives, the refusal takes.
        EXPECT_TRUE(isPlainWindowsName(plainWindowsName(c.name)));
    }
    EXPECT_FALSE(isPlainWindowsName(""));
    EXPECT_FALSE(isPlainWindowsName(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace dromlin
