/*
 * Tests the command-line parser by its results rather than its internals. describe flattens each
 * CommandLine that parseCommandLine returns into one line of text, and a table of argument lists
 * is compared against expected lines in that form. Further tests pin the two wordings of
 * ignoredArgumentWarning and check that every unambiguous prefix of each long option parses like
 * the full name. The last test checks that helpText and usageLine list the options in a fixed
 * order, with their exact texts and column layout.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "cli/options.h"

namespace dromlin {
namespace {

// Renders a parse result as one comparable string. Help and UsageError return early, so no option
// fields appear with them. Otherwise the fields are always written in one fixed order, whatever
// order the arguments came in. For example, {"-kimX"} and {"-ikV"} both yield "install keep"
// before any later field.
std::string describe(const CommandLine& cl) {
    // Help wins over every other field, so a help result carries no Options detail.
    if (cl.outcome == CommandLine::Help) return "help";
    // The parser's own message follows the prefix verbatim, so the expected strings below quote
    // the parser's exact wording.
    if (cl.outcome == CommandLine::UsageError) return "usage error: " + cl.error;
    const Options& o = cl.opts;
    std::string out = "model=";
    // An absent model list prints "none", while a present but empty list would print "[]". This
    // keeps "no -m given" distinct from an empty pattern, which prints as [''].
    if (!o.model) {
        out += "none";
    } else {
        out += "[";
        // Models are joined with commas and no spaces, in the order they were parsed. For example,
        // -m B --model=A -mC -m B gives ['B','A','C','B'].
        for (size_t i = 0; i < o.model->size(); ++i) {
            if (i) out += ",";
            out += "'" + (*o.model)[i] + "'";
        }
        out += "]";
    }
    // Absent output directory and product id print "none" rather than being omitted, so every
    // non-help, non-error result starts with the same three fields.
    out += " out=" + (o.output_dir ? "'" + *o.output_dir + "'" : std::string("none"));
    out += " pid=" + (o.product_id ? "'" + *o.product_id + "'" : std::string("none"));
    if (o.install) out += " install";
    if (o.keep_files) out += " keep";
    if (o.version) out += " version";
    if (o.extract_drivers) out += " drivers";
    if (o.list) out += " list";
    if (o.catalog_url) out += " catalog='" + *o.catalog_url + "'";
    if (o.by_version) out += " by-version";
    if (o.json) out += " json";
    if (o.download_cache) out += " cache='" + *o.download_cache + "'";
    // Time-out and retries are compared with a default-constructed NetworkPolicy, so a value equal
    // to the default prints nothing. That is why "--timeout 60" expects no timeout field, while
    // "--timeout 1" prints "timeout=1".
    if (o.network.timeout_seconds != NetworkPolicy{}.timeout_seconds)
        out += " timeout=" + std::to_string(o.network.timeout_seconds);
    // Likewise, a retries value is shown only when it differs from the default, so "--retries 0"
    // shows because it is not the default.
    if (o.network.retries != NetworkPolicy{}.retries) out += " retries=" + std::to_string(o.network.retries);
    if (o.windows_media) out += " media='" + *o.windows_media + "'";
    if (o.make_mirror) out += " mirror='" + *o.make_mirror + "'";
    if (o.mirror_url) out += " mirror-url='" + *o.mirror_url + "'";
    if (o.prune) out += " prune";
    // Ignored non-options come last, one field each, in the order the parser kept them. The "--"
    // marker itself never appears among them.
    for (const std::string& arg : cl.ignored) out += " ignored='" + arg + "'";
    return out;
}

// Expected messages shared by several cases, kept as constants so that each such case compares the
// same full text.
const std::string COMBINED =
    "usage error: --list cannot be combined with --install, --keep-files or --extract-drivers";

const std::string MEDIA_COMBINED =
    "usage error: --windows-media cannot be combined with --output-dir, --list, --install or --keep-files";
const std::string NOT_WITH_MIRROR =
    "usage error: --make-mirror cannot be combined with --extract-drivers, --install, --keep-files, --list, "
    "--product-id or --output-dir";
const std::string NEEDS_MIRROR = "usage error: --mirror-url and --prune need --make-mirror";

// Ends with "got " because each case appends the rejected argument in quotes. For example,
// "--timeout 0" expects this text followed by '0'.
const std::string TIMEOUT_ERROR =
    "usage error: argument --timeout: expected a whole number of seconds from 1 to 3600, got ";
const std::string RETRIES_ERROR = "usage error: argument --retries: expected a whole number from 0 to 20, got ";

// One table row: the argument list passed to parseCommandLine and the string describe must produce
// for it.
struct Case {
    std::vector<std::string> args;
    std::string expected;
};

// Checks each row independently; rows are not cumulative, and each parses a fresh argument list.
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
        // An empty -o, -p or --download-cache, as from an unset variable in a script, is none;
        // an empty model is kept (a pattern that matches every model).
        {{"-o", ""}, "model=none out=none pid=none"},
        {{"--output-dir="}, "model=none out=none pid=none"},
        {{"-p", ""}, "model=none out=none pid=none"},
        {{"--download-cache="}, "model=none out=none pid=none"},
        {{"-m", ""}, "model=[''] out=none pid=none"},
        {{"-m", "", "-m", "X"}, "model=['','X'] out=none pid=none"},
        // Non-options anywhere are ignored; "--" ends the options.
        {{"stray", "-m", "X", "more", "-i", "last"},
         "model=['X'] out=none pid=none install ignored='stray' ignored='more' ignored='last'"},
        {{"-i", "--", "-x", "--bogus", "-m"},
         "model=none out=none pid=none install ignored='-x' ignored='--bogus' ignored='-m'"},
        // The options added after -V, and their abbreviations next to the older names.
        {{"-x"}, "model=none out=none pid=none drivers"},
        {{"--extract-drivers"}, "model=none out=none pid=none drivers"},
        {{"--e"}, "model=none out=none pid=none drivers"},
        {{"-ixk"}, "model=none out=none pid=none install keep drivers"},
        {{"-l"}, "model=none out=none pid=none list"},
        {{"--list"}, "model=none out=none pid=none list"},
        {{"--l", "-p", "041-1"}, "model=none out=none pid='041-1' list"},
        {{"-lV"}, "model=none out=none pid=none version list"},
        {{"-lmX"}, "model=['X'] out=none pid=none list"},
        {{"--catalog-url", "http://m/c"}, "model=none out=none pid=none catalog='http://m/c'"},
        {{"--catalog-url=https://m/c"}, "model=none out=none pid=none catalog='https://m/c'"},
        {{"--ca", "ftp://m"}, "model=none out=none pid=none catalog='ftp://m'"},
        {{"--c=x", "--catalog-url", "y"}, "model=none out=none pid=none catalog='y'"},
        {{"--catalog-url", "-l"}, "model=none out=none pid=none catalog='-l'"},
        {{"--catalog-url="}, "model=none out=none pid=none catalog=''"},
        // --download-cache takes "--d" for itself; "--c" still names --catalog-url.
        {{"--download-cache", "/var/cache/x"}, "model=none out=none pid=none cache='/var/cache/x'"},
        {{"--download-cache=c", "--download-cache", "d"}, "model=none out=none pid=none cache='d'"},
        {{"--d", "x"}, "model=none out=none pid=none cache='x'"},
        {{"--down=x", "--c", "y"}, "model=none out=none pid=none catalog='y' cache='x'"},
        {{"--download-cache", "-l"}, "model=none out=none pid=none cache='-l'"},
        {{"-l", "--download-cache", "d"}, "model=none out=none pid=none list cache='d'"},
        {{"--i", "--k", "--o", "d", "--p", "1", "--m", "M", "--v", "--h"}, "help"},
        {{"--i", "--k", "--o", "d", "--p", "1", "--m", "M", "--v"},
         "model=['M'] out='d' pid='1' install keep version"},
        {{"-"}, "model=none out=none pid=none ignored='-'"},
        // The two options after --catalog-url; --json only with a listing.
        {{"--by-version"}, "model=none out=none pid=none by-version"},
        {{"--by", "-p", "041-1"}, "model=none out=none pid='041-1' by-version"},
        {{"-l", "--json"}, "model=none out=none pid=none list json"},
        {{"--json", "--li", "--by-version"}, "model=none out=none pid=none list by-version json"},
        {{"--json"}, "usage error: --json needs --list"},
        // The version wins over the checks of combinations, wherever it stands.
        {{"--j", "-V"}, "model=none out=none pid=none version json"},
        {{"-V", "--json"}, "model=none out=none pid=none version json"},
        {{"-l", "-i", "-V"}, "model=none out=none pid=none install version list"},
        {{"-V", "-lx"}, "model=none out=none pid=none version drivers list"},
        {{"--json", "-l", "-x"}, COMBINED},
        {{"--json=1", "-l"}, "usage error: option '--json' does not take a value"},
        {{"--by-version=6"}, "usage error: option '--by-version' does not take a value"},
        {{"--by-versions"}, "usage error: unrecognized option '--by-versions'"},
        // Help.
        {{"-h"}, "help"},
        {{"-m", "X", "--help"}, "help"},
        {{"--he"}, "help"},
        {{"-ih"}, "help"},
        // Usage errors.
        {{"-z"}, "usage error: unrecognized option '-z'"},
        {{"-iz"}, "usage error: unrecognized option '-z'"},
        {{"-L"}, "usage error: unrecognized option '-L'"},
        {{"--catalog"}, "usage error: option '--catalog-url' requires a value"},
        {{"--list=1"}, "usage error: option '--list' does not take a value"},
        {{"--extract=1"}, "usage error: option '--extract-drivers' does not take a value"},
        {{"--catalog-urls=x"}, "usage error: unrecognized option '--catalog-urls'"},
        {{"--download-cache"}, "usage error: option '--download-cache' requires a value"},
        {{"--d"}, "usage error: option '--download-cache' requires a value"},
        {{"--cache", "x"}, "usage error: unrecognized option '--cache'"},
        // -l writes nothing and installs nothing.
        {{"-l", "-i"}, COMBINED},
        {{"-k", "--list"}, COMBINED},
        {{"-lx"}, COMBINED},
        {{"-l", "-V", "-x"}, "model=none out=none pid=none version drivers list"},
        {{"-l", "-h", "-x"}, "help"},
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
        // Time-out and retries: whole numbers within their bounds, the last one given counting.
        {{"--timeout", "1"}, "model=none out=none pid=none timeout=1"},
        {{"--timeout=3600"}, "model=none out=none pid=none timeout=3600"},
        {{"--timeout", "60"}, "model=none out=none pid=none"},
        {{"--timeout", "5", "--timeout", "7"}, "model=none out=none pid=none timeout=7"},
        {{"--retries", "0"}, "model=none out=none pid=none retries=0"},
        {{"--retries=20"}, "model=none out=none pid=none retries=20"},
        {{"--ret", "3", "--time", "2"}, "model=none out=none pid=none timeout=2 retries=3"},
        {{"--timeout", "0"}, TIMEOUT_ERROR + "'0'"},
        {{"--timeout", "3601"}, TIMEOUT_ERROR + "'3601'"},
        {{"--timeout", "-1"}, TIMEOUT_ERROR + "'-1'"},
        {{"--timeout", "+5"}, TIMEOUT_ERROR + "'+5'"},
        {{"--timeout", "1.5"}, TIMEOUT_ERROR + "'1.5'"},
        {{"--timeout", " 5"}, TIMEOUT_ERROR + "' 5'"},
        {{"--timeout="}, TIMEOUT_ERROR + "''"},
        {{"--timeout", "99999999999999999999"}, TIMEOUT_ERROR + "'99999999999999999999'"},
        {{"--retries", "21"}, RETRIES_ERROR + "'21'"},
        {{"--retries", "-1"}, RETRIES_ERROR + "'-1'"},
        {{"--retries", "two"}, RETRIES_ERROR + "'two'"},
        {{"--timeout"}, "usage error: option '--timeout' requires a value"},
        {{"--retries"}, "usage error: option '--retries' requires a value"},
        // A Windows medium takes the driver folder (-x) of one model at its root, and nothing else.
        {{"--windows-media", "/media/STICK"}, "model=none out=none pid=none drivers media='/media/STICK'"},
        {{"--w=E:\\", "-m", "X", "-p", "041-1", "--by-version", "--download-cache", "c", "--retries", "0"},
         "model=['X'] out=none pid='041-1' drivers by-version cache='c' retries=0 media='E:\\'"},
        {{"--windows-media", "a", "--windows-media", "b", "-x"}, "model=none out=none pid=none drivers media='b'"},
        {{"--windows-media", "-l"}, "model=none out=none pid=none drivers media='-l'"},
        {{"-V", "--windows-media", "d", "-o", "o"}, "model=none out='o' pid=none version media='d'"},
        {{"--windows-media", "d", "-o", "o"}, MEDIA_COMBINED},
        {{"--windows-media", "d", "-o", ""}, "model=none out=none pid=none drivers media='d'"},
        {{"-l", "--windows-media", "d"}, MEDIA_COMBINED},
        {{"--windows-media", "d", "-i"}, MEDIA_COMBINED},
        {{"-k", "--windows-media=d"}, MEDIA_COMBINED},
        {{"--windows-media", "d", "-m", "A", "-m", "B"}, "usage error: --windows-media takes one model"},
        {{"--windows-media="}, "usage error: argument --windows-media: expected a directory"},
        {{"--windows-media"}, "usage error: option '--windows-media' requires a value"},
        // A mirror: its URL needed, and nothing that lands, installs, lists or picks one product.
        {{"--make-mirror", "d", "--mirror-url", "u", "--prune", "-m", "M", "--download-cache", "c"},
         "model=['M'] out=none pid=none cache='c' mirror='d' mirror-url='u' prune"},
        {{"--make-mirror=d", "--mirror=u"}, "model=none out=none pid=none mirror='d' mirror-url='u'"},
        // A prefix that later options share still names the option it named before them.
        {{"--m", "M", "--pr", "1", "--p=2"}, "model=['M'] out=none pid='2'"},
        {{"--ma", "d", "--mi", "u", "--pru"}, "model=none out=none pid=none mirror='d' mirror-url='u' prune"},
        {{"--download-cache", "--m", "--ma=d", "--mi", "u"}, "model=none out=none pid=none cache='--m' mirror='d' mirror-url='u'"},
        {{"-o", "--p", "--m", "M"}, "model=['M'] out='--p' pid=none"},
        {{"--make-mirror", "d"}, "usage error: --make-mirror needs --mirror-url"},
        {{"--make-mirror=", "--mirror-url", "u"}, "usage error: --make-mirror needs a directory"},
        {{"--mirror-url", "u"}, NEEDS_MIRROR},
        {{"--prune"}, NEEDS_MIRROR},
        {{"--make-mirror", "d", "--mirror-url", "u", "-x"}, NOT_WITH_MIRROR},
        {{"--make-mirror", "d", "--mirror-url", "u", "-i"}, NOT_WITH_MIRROR},
        {{"--make-mirror", "d", "--mirror-url", "u", "-k"}, NOT_WITH_MIRROR},
        {{"--make-mirror", "d", "--mirror-url", "u", "-l"}, NOT_WITH_MIRROR},
        {{"--make-mirror", "d", "--mirror-url", "u", "-p", "1"}, NOT_WITH_MIRROR},
        {{"--make-mirror", "d", "--mirror-url", "u", "-o", "o"}, NOT_WITH_MIRROR},
        {{"--make-mirror", "d", "-x"}, NOT_WITH_MIRROR},
        {{"--make-mirror", "d", "-l", "-V"}, "model=none out=none pid=none version list mirror='d'"},
    };
    // EXPECT_EQ rather than ASSERT_EQ, so a failing row does not stop the remaining rows from
    // being checked.
    for (const Case& c : cases) {
        std::string joined;
        // Brackets each argument so that empty strings and embedded spaces show in a failure
        // message. For example, {"-o", ""} prints as " [-o] []".
        for (const std::string& a : c.args) joined += " [" + a + "]";
        std::string got = describe(parseCommandLine(c.args));
        EXPECT_EQ(got, c.expected) << "args:" << joined;
    }
}

// The rows show which arguments earn the -m hint: a name, digits, a comma and digits, with nothing
// else around them. A missing part, a trailing character, a space or an empty string falls back to
// the generic "not an option" wording.
TEST(Options, AnIgnoredArgumentThatLooksLikeAModelSaysHowToNameIt) {
    const std::pair<const char*, const char*> cases[] = {
        {"MacBookPro14,3", "Warning: ignoring the argument 'MacBookPro14,3'; name a model with -m MacBookPro14,3."},
        {"iMac10,1", "Warning: ignoring the argument 'iMac10,1'; name a model with -m iMac10,1."},
        {"MacBookPro14", "Warning: ignoring the argument 'MacBookPro14', which is not an option."},
        {"MacBookPro14,", "Warning: ignoring the argument 'MacBookPro14,', which is not an option."},
        {"14,3", "Warning: ignoring the argument '14,3', which is not an option."},
        {"MacBookPro14,3x", "Warning: ignoring the argument 'MacBookPro14,3x', which is not an option."},
        {"Mac Book1,1", "Warning: ignoring the argument 'Mac Book1,1', which is not an option."},
        {"", "Warning: ignoring the argument '', which is not an option."},
    };
    // The argument itself is streamed as the failure context, so a mismatch names the row.
    for (const auto& [arg, expected] : cases) EXPECT_EQ(ignoredArgumentWarning(arg), expected) << arg;
}

// For each long option, tries every prefix from one character up to the full name, together with
// any arguments the option needs to parse without error. Prefixes that an earlier-listed option
// also starts with are skipped, because those name the earlier option.
TEST(Options, EveryPrefixOfALongOptionNamesIt) {
    // (long name, the arguments that complete it, what it parses to)
    struct Case {
        std::string name;
        // Extra arguments appended after the prefix so the parse succeeds. For example, json needs
        // -l because --json alone is a usage error, and mirror-url needs --make-mirror.
        std::vector<std::string> rest;
        std::string parsed;
    };
    // Listed in the parser's option order, which decides ambiguous prefixes. For prune, "p" and
    // "pr" are skipped because product-id starts with both, so "--pru" is the first prefix tested.
    const Case cases[] = {
        {"help", {}, "help"},
        {"model", {"M"}, "model=['M'] out=none pid=none"},
        {"install", {}, "model=none out=none pid=none install"},
        {"output-dir", {"d"}, "model=none out='d' pid=none"},
        {"keep-files", {}, "model=none out=none pid=none keep"},
        {"product-id", {"1"}, "model=none out=none pid='1'"},
        {"version", {}, "model=none out=none pid=none version"},
        {"extract-drivers", {}, "model=none out=none pid=none drivers"},
        {"list", {}, "model=none out=none pid=none list"},
        {"catalog-url", {"u"}, "model=none out=none pid=none catalog='u'"},
        {"by-version", {}, "model=none out=none pid=none by-version"},
        {"json", {"-l"}, "model=none out=none pid=none list json"},
        {"timeout", {"9"}, "model=none out=none pid=none timeout=9"},
        {"retries", {"9"}, "model=none out=none pid=none retries=9"},
        {"windows-media", {"d"}, "model=none out=none pid=none drivers media='d'"},
        {"make-mirror", {"d", "--mirror-url", "u"}, "model=none out=none pid=none mirror='d' mirror-url='u'"},
        {"mirror-url", {"u", "--make-mirror", "d"}, "model=none out=none pid=none mirror='d' mirror-url='u'"},
        {"prune", {"--make-mirror", "d", "--mirror-url", "u"},
         "model=none out=none pid=none mirror='d' mirror-url='u' prune"},
    };
    // A prefix that an option earlier in the listing also starts with names that one.
    auto earlier = [&](const std::string& prefix, const Case& c) {
        // Scans only the cases before c: the loop stops with false on reaching c itself. For
        // make-mirror, "m" is found in model and skipped, while "ma" reaches make-mirror without a
        // match and is tested.
        for (const Case& other : cases) {
            if (&other == &c) return false;
            // rfind with position 0 can only match at the start, so this is a starts-with test.
            if (other.name.rfind(prefix, 0) == 0) return true;
        }
        return false;
    };
    for (const Case& c : cases) {
        for (size_t length = 1; length <= c.name.size(); ++length) {
            // Lengths run from 1 to the full size, so the complete name is always tested too
            // unless an earlier option shares it.
            std::string prefix = c.name.substr(0, length);
            if (earlier(prefix, c)) continue;
            // Builds, for example, {"--pru", "--make-mirror", "d", "--mirror-url", "u"} for the
            // prefix "pru".
            std::vector<std::string> args = {"--" + prefix};
            args.insert(args.end(), c.rest.begin(), c.rest.end());
            EXPECT_EQ(describe(parseCommandLine(args)), c.parsed) << args.front();
        }
    }
}

// Pins the help output in three ways: the pieces appear in order, every bracketed form appears in
// the usage, and the start and end of the listing match byte for byte.
TEST(Options, HelpListsOptionsInTableOrderWithTheirTexts) {
    const std::string help = helpText();
    // rfind at position 0 checks that the help begins with the whole usage line followed by a
    // newline.
    EXPECT_EQ(help.rfind(usageLine() + "\n", 0), 0u);
    // Each split literal below is one piece, so a long description must appear unwrapped on a
    // single line of the help to be found.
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
        "-x, --extract-drivers",
        "Unpack down to the Windows support files (Boot Camp setup and drivers).",
        "-l, --list",
        "List the Boot Camp products for each model and exit without downloading.",
        "--catalog-url CATALOG_URL",
        "Software update catalog to read instead of Apple's (http, https, file or a path).",
        "--by-version",
        "Choose the candidate with the highest Boot Camp version instead of the latest post date.",
        "--json",
        "With --list: print the listing as JSON on standard output.",
        "--download-cache DIR",
        "Keep downloaded packages and the catalog in DIR, reuse them when they are still valid, and resume cut "
        "downloads.",
        "--timeout SECONDS",
        "Give up an attempt that gets no connection or no data for SECONDS (1 to 3600, default 60).",
        "--retries N",
        "Try a request that fails for a passing reason up to N more times (0 to 20, default 5).",
        "--windows-media DIR",
        "Write the Windows support files (as -x unpacks them) to the root of DIR, a mounted Windows installation "
        "medium, where Windows Setup finds them.",
        "--make-mirror DIR",
        "Write to DIR a mirror of the Boot Camp products (of the models given, else all) that a web server can "
        "serve.",
        "--mirror-url URL",
        "With --make-mirror: the URL where DIR will be served (http or https).",
        "--prune",
        "With --make-mirror: remove from DIR the products its catalog no longer lists.",
    };
    // Search cursor: each piece is looked for only after the end of the previous match, so a piece
    // found earlier in the help counts as out of order.
    size_t at = 0;
    for (const char* piece : in_order) {
        size_t found = help.find(piece, at);
        // ASSERT stops at the first missing piece, since later pieces would also fail once the
        // cursor is lost.
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece;
        at = found + std::strlen(piece);
    }
    // Each bracketed form may sit on any line of the usage; only its presence is checked here, not
    // its position.
    for (const char* option : {"[-h]", "[-m MODEL]", "[-i]", "[-o OUTPUT_DIR]", "[-k]", "[-p PRODUCT_ID]", "[-V]",
                               "[-x]", "[-l]", "[--catalog-url CATALOG_URL]", "[--by-version]", "[--json]",
                               "[--download-cache DIR]", "[--timeout SECONDS]", "[--retries N]",
                               "[--windows-media DIR]", "[--make-mirror DIR]", "[--mirror-url URL]", "[--prune]"})
        EXPECT_NE(usageLine().find(option), std::string::npos) << option;
    // The options added later only add lines: the first line of the usage stays as it was.
    EXPECT_EQ(usageLine().substr(0, usageLine().find('\n')),
              "usage: dromlin [-h] [-m MODEL] [-i] [-o OUTPUT_DIR] [-k] [-p PRODUCT_ID] [-V]");
    // The listing's expected head, up to the -x line. A name too wide for the 24-column field,
    // such as "-x, --extract-drivers", ends its line, and its text starts on the next line after
    // 24 spaces.
    const std::string listing_before =
        "options:\n"
        "  -h, --help            show this help message and exit\n"
        "  -m MODEL, --model MODEL\n"
        "                        System model identifier(s) to use.\n"
        "  -i, --install         Perform install after download (Windows only).\n"
        "  -o OUTPUT_DIR, --output-dir OUTPUT_DIR\n"
        "                        Base path to extract files into.\n"
        "  -k, --keep-files      Keep downloaded/extracted files (used with --install).\n"
        "  -p PRODUCT_ID, --product-id PRODUCT_ID\n"
        "                        Specify an exact product ID to download.\n"
        "  -V, --version         Output the version of dromlin.\n"
        "  -x, --extract-drivers\n";
    // The usage line is followed by exactly one blank line: the substring starts right after
    // usageLine() and expects "\n\n" before "options:".
    EXPECT_EQ(help.substr(usageLine().size(), listing_before.size() + 2), "\n\n" + listing_before);
    // The newest options are the listing's last lines.
    const std::string listing_end =
        "  --catalog-url CATALOG_URL\n"
        "                        Software update catalog to read instead of Apple's (http, https, file or a path).\n"
        "  --by-version          Choose the candidate with the highest Boot Camp version instead of the latest post "
        "date.\n"
        "  --json                With --list: print the listing as JSON on standard output.\n"
        "  --download-cache DIR  Keep downloaded packages and the catalog in DIR, reuse them when they are still "
        "valid, and resume cut downloads.\n"
        "  --timeout SECONDS     Give up an attempt that gets no connection or no data for SECONDS (1 to 3600, "
        "default 60).\n"
        "  --retries N           Try a request that fails for a passing reason up to N more times (0 to 20, "
        "default 5).\n"
        "  --windows-media DIR   Write the Windows support files (as -x unpacks them) to the root of DIR, a mounted "
        "Windows installation medium, where Windows Setup finds them.\n"
        "  --make-mirror DIR     Write to DIR a mirror of the Boot Camp products (of the models given, else all) "
        "that a web server can serve.\n"
        "  --mirror-url URL      With --make-mirror: the URL where DIR will be served (http or https).\n"
        "  --prune               With --make-mirror: remove from DIR the products its catalog no longer lists.\n";
    // Guards the subtraction below. A shorter help would make the unsigned difference wrap, and
    // substr would then be asked for a start past the end of the string.
    ASSERT_GE(help.size(), listing_end.size());
    // Compares the tail only, so nothing may follow the --prune line, not even an extra newline.
    EXPECT_EQ(help.substr(help.size() - listing_end.size()), listing_end);
}

}  // namespace
}  // namespace dromlin
