#include <gtest/gtest.h>

#include <cstring>

#include "cli/options.h"

namespace dromlin {
namespace {

std::string describe(const CommandLine& cl) {
    if (cl.outcome == CommandLine::Help) return "help";
    if (cl.outcome == CommandLine::UsageError) return "usage error: " + cl.error;
    const Options& o = cl.opts;
    std::string out = "model=";
    if (!o.model) {
        out += "none";
    } else {
        out += "[";
        for (size_t i = 0; i < o.model->size(); ++i) {
            if (i) out += ",";
            out += "'" + (*o.model)[i] + "'";
        }
        out += "]";
    }
    out += " out=" + (o.output_dir ? "'" + *o.output_dir + "'" : std::string("none"));
    out += " pid=" + (o.product_id ? "'" + *o.product_id + "'" : std::string("none"));
    if (o.install) out += " install";
    if (o.keep_files) out += " keep";
    if (o.version) out += " version";
    return out;
}

struct Case {
    std::vector<std::string> args;
    std::string expected;
};

TEST(Options, CommandLinesTable) {
    const Case cases[] = {
        {{}, "model=none out=none pid=none"},
        // Values: attached, separate, after "=", and abbreviated long names.
        {{"-mMacBookPro14,3"}, "model=['MacBookPro14,3'] out=none pid=none"},
        {{"-m", "MacBookPro14,3"}, "model=['MacBookPro14,3'] out=none pid=none"},
        {{"--model=iMac18,1"}, "model=['iMac18,1'] out=none pid=none"},
        {{"--model", "iMac18,1"}, "model=['iMac18,1'] out=none pid=none"},
        {{"--mod", "iMac18,1"}, "model=['iMac18,1'] out=none pid=none"},
        {{"--m=iMac18,1"}, "model=['iMac18,1'] out=none pid=none"},
        {{"--out=dir"}, "model=none out='dir' pid=none"},
        {{"--output-dir", "a b"}, "model=none out='a b' pid=none"},
        {{"--product", "041-1"}, "model=none out=none pid='041-1'"},
        {{"--v"}, "model=none out=none pid=none version"},
        {{"--ins", "--keep"}, "model=none out=none pid=none install keep"},
        // A value that looks like an option is still the value.
        {{"-m", "-i"}, "model=['-i'] out=none pid=none"},
        {{"-m", "--model=x"}, "model=['--model=x'] out=none pid=none"},
        // Grouped flags, and a value at the end of a group.
        {{"-ik"}, "model=none out=none pid=none install keep"},
        {{"-ikV"}, "model=none out=none pid=none install keep version"},
        {{"-kimX"}, "model=['X'] out=none pid=none install keep"},
        {{"-km", "X"}, "model=['X'] out=none pid=none keep"},
        // Repeats: models append in order, the last -o and -p win.
        {{"-m", "B", "--model=A", "-mC", "-m", "B"}, "model=['B','A','C','B'] out=none pid=none"},
        {{"-o", "one", "--output-dir=two", "-othree"}, "model=none out='three' pid=none"},
        {{"-p", "1", "--product-id", "2"}, "model=none out=none pid='2'"},
        // Empty values are kept as given.
        {{"-o", ""}, "model=none out='' pid=none"},
        {{"--output-dir="}, "model=none out='' pid=none"},
        {{"-m", ""}, "model=[''] out=none pid=none"},
        {{"-m", "", "-m", "X"}, "model=['','X'] out=none pid=none"},
        // Non-options anywhere are ignored; "--" ends the options.
        {{"stray", "-m", "X", "more", "-i", "last"}, "model=['X'] out=none pid=none install"},
        {{"-i", "--", "-x", "--bogus", "-m"}, "model=none out=none pid=none install"},
        {{"-"}, "model=none out=none pid=none"},
        // Help.
        {{"-h"}, "help"},
        {{"-m", "X", "--help"}, "help"},
        {{"--he"}, "help"},
        {{"-ih"}, "help"},
        // Usage errors.
        {{"-x"}, "usage error: unrecognized option '-x'"},
        {{"-ix"}, "usage error: unrecognized option '-x'"},
        {{"--bogus"}, "usage error: unrecognized option '--bogus'"},
        {{"--bogus=1"}, "usage error: unrecognized option '--bogus'"},
        {{"--models", "X"}, "usage error: unrecognized option '--models'"},
        {{"-m"}, "usage error: option '-m' requires a value"},
        {{"-i", "-m"}, "usage error: option '-m' requires a value"},
        {{"--model"}, "usage error: option '--model' requires a value"},
        {{"--mo"}, "usage error: option '--model' requires a value"},
        {{"-p"}, "usage error: option '-p' requires a value"},
        {{"--output-dir"}, "usage error: option '--output-dir' requires a value"},
        {{"--install=1"}, "usage error: option '--install' does not take a value"},
        {{"--ver=yes"}, "usage error: option '--version' does not take a value"},
        {{"--help=1"}, "usage error: option '--help' does not take a value"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += " [" + a + "]";
        std::string got = describe(parseCommandLine(c.args));
        EXPECT_EQ(got, c.expected) << "args:" << joined;
    }
}

TEST(Options, HelpListsOptionsInTableOrderWithTheirTexts) {
    const std::string help = helpText();
    EXPECT_EQ(help.rfind(usageLine() + "\n", 0), 0u);
    const char* in_order[] = {
        "-h, --help",
        "-m MODEL, --model MODEL",
        "System model identifier(s) to use.",
        "-i, --install",
        "Perform install after download (Windows only).",
        "-o OUTPUT_DIR, --output-dir OUTPUT_DIR",
        "Base path to extract files into.",
        "-k, --keep-files",
        "Keep downloaded/extracted files (used with --install).",
        "-p PRODUCT_ID, --product-id PRODUCT_ID",
        "Specify an exact product ID to download.",
        "-V, --version",
        "Output the version of dromlin.",
    };
    size_t at = 0;
    for (const char* piece : in_order) {
        size_t found = help.find(piece, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece;
        at = found + std::strlen(piece);
    }
    for (const char* option : {"[-h]", "[-m MODEL]", "[-i]", "[-o OUTPUT_DIR]", "[-k]", "[-p PRODUCT_ID]", "[-V]"})
        EXPECT_NE(usageLine().find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace dromlin
