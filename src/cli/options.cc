/*
 * Turns the argument list into a CommandLine: the options, the ignored arguments, and an outcome
 * of help, usage error or a normal run. parseCommandLine first rewrites ambiguous long-option
 * prefixes with expandSharedPrefixes. It then runs getopt_long over a program name plus those
 * arguments, filling opts and stopping at the first bad option or out-of-range number. After that
 * it checks combinations of options in a fixed order. helpText takes its numeric ranges and
 * defaults from the same Bounds and NetworkPolicy values the parser uses.
 */
#include "cli/options.h"

#include <getopt.h>

#include <cctype>
#include <cstring>

#include "platform/text.h"

namespace dromlin {

namespace {

// An option's value; an empty one, as from an unset variable in a script, is no value.
std::optional<std::string> setting(const char* value) {
    // Only -o, -p and --download-cache go through this; --catalog-url, --windows-media and
    // --make-mirror keep an empty value, and the last two are rejected for it by the checks below.
    if (*value == '\0') return std::nullopt;
    return std::string(value);
}

// What --timeout and --retries take.
struct Bounds {
    int low, high;
};
// Both ends are allowed: boundedNumber rejects only values outside them, so --retries 0 and
// --timeout 3600 pass.
constexpr Bounds TIMEOUT_BOUNDS{1, 3600};
constexpr Bounds RETRIES_BOUNDS{0, 20};

// For TIMEOUT_BOUNDS this gives "1 to 3600", used in help and in error messages alike.
std::string range(Bounds b) { return std::to_string(b.low) + " to " + std::to_string(b.high); }

// Long options without a short one.
constexpr int CATALOG_URL_OPTION = 256;
// These values lie above every single-byte character, so what getopt_long returns for them cannot
// collide with a short option letter.
constexpr int BY_VERSION_OPTION = 257;
constexpr int JSON_OPTION = 258;
constexpr int DOWNLOAD_CACHE_OPTION = 259;
constexpr int TIMEOUT_OPTION = 260;
constexpr int RETRIES_OPTION = 261;
constexpr int WINDOWS_MEDIA_OPTION = 262;
constexpr int MAKE_MIRROR_OPTION = 263;
constexpr int MIRROR_URL_OPTION = 264;
constexpr int PRUNE_OPTION = 265;

// In the order of the help listing.
const option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},          {"model", required_argument, nullptr, 'm'},
    {"install", no_argument, nullptr, 'i'},       {"output-dir", required_argument, nullptr, 'o'},
    {"keep-files", no_argument, nullptr, 'k'},    {"product-id", required_argument, nullptr, 'p'},
    {"version", no_argument, nullptr, 'V'},       {"extract-drivers", no_argument, nullptr, 'x'},
    {"list", no_argument, nullptr, 'l'},          {"catalog-url", required_argument, nullptr, CATALOG_URL_OPTION},
    {"by-version", no_argument, nullptr, BY_VERSION_OPTION}, {"json", no_argument, nullptr, JSON_OPTION},
    {"download-cache", required_argument, nullptr, DOWNLOAD_CACHE_OPTION},
    {"timeout", required_argument, nullptr, TIMEOUT_OPTION}, {"retries", required_argument, nullptr, RETRIES_OPTION},
    {"windows-media", required_argument, nullptr, WINDOWS_MEDIA_OPTION},
    {"make-mirror", required_argument, nullptr, MAKE_MIRROR_OPTION},
    {"mirror-url", required_argument, nullptr, MIRROR_URL_OPTION}, {"prune", no_argument, nullptr, PRUNE_OPTION},
    {nullptr, 0, nullptr, 0},
};

// Leading ':' makes a missing value report ':', '+' is not used so that
// non-options anywhere are skipped over.
const char SHORT_OPTIONS[] = ":hm:io:kp:Vxl";

// Gives "" for a value not in the table, such as an optopt of 0.
std::string longName(int val) {
    for (const option* o = LONG_OPTIONS; o->name; ++o)
        if (o->val == val) return o->name;
    return "";
}

// token is the argument getopt_long stopped at; a short option is shown from optopt, a long one as
// typed, up to any '='.
std::string describeError(int rc, const std::string& token) {
    bool is_long = token.rfind("--", 0) == 0;
    std::string shown = is_long ? token.substr(0, token.find('=')) : std::string("-") + static_cast<char>(optopt);
    // A long option missing its value is named in full from the table, so "--time" is reported as
    // "--timeout".
    if (rc == ':') return "option '" + (is_long ? "--" + longName(optopt) : shown) + "' requires a value";
    // A long option given "=value" that takes none, such as "--help=x", has its val in optopt;
    // when optopt is 0, the message falls through to unrecognized.
    if (is_long && optopt != 0) return "option '--" + longName(optopt) + "' does not take a value";
    return "unrecognized option '" + shown + "'";
}

// Long options named by a prefix that several share become the first of them
// in the listing, so that every abbreviation keeps the meaning it had before
// later options joined (--m is --model, --p --product-id). Values given apart
// from their option are left alone.
std::vector<std::string> expandSharedPrefixes(std::vector<std::string> args) {
    // Set when the next argument is the value of the option just seen, so "-m --p" keeps "--p" as
    // a model and does not rewrite it.
    bool value_next = false;
    for (std::string& arg : args) {
        if (value_next) {
            value_next = false;
            continue;
        }
        // Everything after "--" is an operand, so nothing there is rewritten.
        if (arg == "--") break;
        if (arg.rfind("--", 0) != 0) {
            // A short option cluster ends with one that takes the next argument, or with its value attached.
            for (size_t i = 1; arg.size() > 1 && arg[0] == '-' && i < arg.size(); ++i) {
                const char* at = std::strchr(SHORT_OPTIONS + 1, arg[i]);
                if (at && at[1] == ':') {
                    value_next = i + 1 == arg.size();
                    break;
                }
            }
            continue;
        }
        size_t eq = arg.find('=');
        // The typed name without the leading "--" and without any "=value".
        std::string typed = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const option* first = nullptr;
        int matches = 0;
        // An exact name stops the search; otherwise every prefix match is counted and the first in
        // table order is kept: "--m" matches model, make-mirror and mirror-url, so first is model.
        for (const option* o = LONG_OPTIONS; o->name && !typed.empty(); ++o) {
            if (typed == o->name) {
                first = o;
                matches = 1;
                break;
            }
            if (std::string(o->name).rfind(typed, 0) == 0 && matches++ == 0) first = o;
        }
        if (!first) continue;
        // Only an ambiguous prefix is rewritten, and any "=value" is kept; a unique one such as
        // "--mi" is left for getopt_long to resolve.
        if (matches > 1) arg = "--" + std::string(first->name) + (eq == std::string::npos ? "" : arg.substr(eq));
        // A required value not joined by '=' comes in the next argument, which must be skipped.
        value_next = first->has_arg == required_argument && eq == std::string::npos;
    }
    return args;
}

// A product word, a number, a comma and a number: "MacBookPro14,3".
bool looksLikeModel(const std::string& arg) {
    // Trace of "MacBookPro14,3": letters up to index 10, digits "14", the comma, then "3" to the
    // end, which is true; "MacBookPro14" fails at i == size.
    size_t i = 0;
    auto run = [&](bool digits) {
        size_t from = i;
        while (i < arg.size() && (digits ? std::isdigit(static_cast<unsigned char>(arg[i]))
                                         : std::isalpha(static_cast<unsigned char>(arg[i]))))
            ++i;
        return i > from;
    };
    if (!run(false) || !run(true) || i == arg.size() || arg[i++] != ',') return false;
    return run(true) && i == arg.size();
}

// A whole number within `b`, in decimal digits only; nothing otherwise.
std::optional<int> boundedNumber(const std::string& text, Bounds b) {
    std::optional<int> v = decimalNumber(text);
    // Values outside the range are refused the same way as text that is not a number: --retries 21
    // gives nothing.
    if (!v || *v < b.low || *v > b.high) return std::nullopt;
    return v;
}

// The medium takes the driver folder of one model at its root, and nothing else is written.
std::string windowsMediaError(const Options& opts) {
    // Called only when windows_media is set; an empty directory is an error.
    if (opts.windows_media->empty()) return "argument --windows-media: expected a directory";
    if (opts.output_dir || opts.list || opts.install || opts.keep_files)
        return "--windows-media cannot be combined with --output-dir, --list, --install or --keep-files";
    // Any number of -m options is taken elsewhere; here more than one is refused, and none is
    // allowed.
    if (opts.model && opts.model->size() > 1) return "--windows-media takes one model";
    return "";
}

// What a mirror run cannot be combined with, or lacks; "" when nothing.
std::string mirrorUsageError(const Options& o) {
    // Without --make-mirror, --mirror-url or --prune on its own is an error.
    if (!o.make_mirror) return o.mirror_url || o.prune ? "--mirror-url and --prune need --make-mirror" : "";
    if (o.extract_drivers || o.windows_media || o.install || o.keep_files || o.list || o.product_id || o.output_dir)
        return "--make-mirror cannot be combined with --extract-drivers, --install, --keep-files, --list, "
               "--product-id or --output-dir";
    // Combinations are checked before the empty directory, so a conflict is reported first.
    if (o.make_mirror->empty()) return "--make-mirror needs a directory";
    if (!o.mirror_url) return "--make-mirror needs --mirror-url";
    return "";
}

}  // namespace

std::string ignoredArgumentWarning(const std::string& arg) {
    // A model-shaped operand such as "MacBookPro14,3" gets a hint to pass it with -m.
    if (looksLikeModel(arg)) return "Warning: ignoring the argument '" + arg + "'; name a model with -m " + arg + ".";
    return "Warning: ignoring the argument '" + arg + "', which is not an option.";
}

// The first line ends at -V, however many options follow on the lines below.
std::string usageLine() {
    return "usage: dromlin [-h] [-m MODEL] [-i] [-o OUTPUT_DIR] [-k] [-p PRODUCT_ID] [-V]\n"
           "               [-x] [-l] [--catalog-url CATALOG_URL] [--by-version] [--json]\n"
           "               [--download-cache DIR] [--timeout SECONDS] [--retries N]\n"
           "               [--windows-media DIR]\n"
           "               [--make-mirror DIR] [--mirror-url URL] [--prune]";
}

std::string helpText() {
    // The defaults come from a default-constructed NetworkPolicy, so the help shows what a run
    // uses without --timeout or --retries.
    return usageLine() +
           "\n\n"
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
           "  -x, --extract-drivers\n"
           "                        Unpack down to the Windows support files (Boot Camp setup and drivers).\n"
           "  -l, --list            List the Boot Camp products for each model and exit without downloading.\n"
           "  --catalog-url CATALOG_URL\n"
           "                        Software update catalog to read instead of Apple's (http, https, file or a path).\n"
           "  --by-version          Choose the candidate with the highest Boot Camp version instead of the latest post date.\n"
           "  --json                With --list: print the listing as JSON on standard output.\n"
           "  --download-cache DIR  Keep downloaded packages and the catalog in DIR, reuse them when they are "
           "still valid, and resume cut downloads.\n"
           "  --timeout SECONDS     Give up an attempt that gets no connection or no data for SECONDS (" +
           range(TIMEOUT_BOUNDS) + ", default " + std::to_string(NetworkPolicy{}.timeout_seconds) +
           ").\n"
           "  --retries N           Try a request that fails for a passing reason up to N more times (" +
           range(RETRIES_BOUNDS) + ", default " + std::to_string(NetworkPolicy{}.retries) +
           ").\n"
           "  --windows-media DIR   Write the Windows support files (as -x unpacks them) to the root of DIR, a mounted "
           "Windows installation medium, where Windows Setup finds them.\n"
           "  --make-mirror DIR     Write to DIR a mirror of the Boot Camp products (of the models given, else all) "
           "that a web server can serve.\n"
           "  --mirror-url URL      With --make-mirror: the URL where DIR will be served (http or https).\n"
           "  --prune               With --make-mirror: remove from DIR the products its catalog no longer lists.\n";
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    // storage owns the strings that argv points into, and it lives until parsing is done; optarg
    // points into it and is copied wherever it is kept.
    std::vector<std::string> storage;
    // getopt_long starts reading at index 1, so index 0 holds a program name.
    storage.push_back("dromlin");
    std::vector<std::string> expanded = expandSharedPrefixes(args);
    storage.insert(storage.end(), expanded.begin(), expanded.end());
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(storage.size());

    CommandLine cl;
    optind = 0;  // start afresh: glibc keeps state between calls
    // getopt_long prints no messages of its own; errors come from describeError.
    opterr = 0;
    for (;;) {
        // The index of the argument about to be read; optind is 0 only before the first call.
        int prev = optind == 0 ? 1 : optind;
        int rc = getopt_long(argc, argv.data(), SHORT_OPTIONS, LONG_OPTIONS, nullptr);
        if (rc == -1) break;
        switch (rc) {
            // Help returns at once, with later arguments unread and no combination checks.
            case 'h': cl.outcome = CommandLine::Help; return cl;
            case 'm':
                // Each -m adds to the list, so -m A -m B names two models.
                if (!cl.opts.model) cl.opts.model.emplace();
                cl.opts.model->push_back(optarg);
                break;
            case 'i': cl.opts.install = true; break;
            case 'o': cl.opts.output_dir = setting(optarg); break;
            case 'k': cl.opts.keep_files = true; break;
            case 'p': cl.opts.product_id = setting(optarg); break;
            case 'V': cl.opts.version = true; break;
            case 'x': cl.opts.extract_drivers = true; break;
            case 'l': cl.opts.list = true; break;
            case CATALOG_URL_OPTION: cl.opts.catalog_url = optarg; break;
            case BY_VERSION_OPTION: cl.opts.by_version = true; break;
            case JSON_OPTION: cl.opts.json = true; break;
            case DOWNLOAD_CACHE_OPTION: cl.opts.download_cache = setting(optarg); break;
            case WINDOWS_MEDIA_OPTION: cl.opts.windows_media = optarg; break;
            case MAKE_MIRROR_OPTION: cl.opts.make_mirror = optarg; break;
            case MIRROR_URL_OPTION: cl.opts.mirror_url = optarg; break;
            case PRUNE_OPTION: cl.opts.prune = true; break;
            case TIMEOUT_OPTION:
            case RETRIES_OPTION: {
                bool timeout = rc == TIMEOUT_OPTION;
                std::optional<int> v = boundedNumber(optarg, timeout ? TIMEOUT_BOUNDS : RETRIES_BOUNDS);
                if (!v) {
                    cl.outcome = CommandLine::UsageError;
                    cl.error = timeout ? "argument --timeout: expected a whole number of seconds from " +
                                             range(TIMEOUT_BOUNDS)
                                       : "argument --retries: expected a whole number from " + range(RETRIES_BOUNDS);
                    cl.error += ", got '" + std::string(optarg) + "'";
                    return cl;
                }
                (timeout ? cl.opts.network.timeout_seconds : cl.opts.network.retries) = *v;
                break;
            }
            default: {
                // If optind moved past the bad argument, it is at optind - 1; otherwise optind is
                // still on it, as inside a short option cluster.
                int at = optind > prev ? optind - 1 : prev;
                std::string token = at < argc ? argv[at] : "";
                cl.outcome = CommandLine::UsageError;
                cl.error = describeError(rc, token);
                return cl;
            }
        }
    }
    // getopt_long moves non-option arguments to the end, so everything from optind on is an
    // operand.
    for (int i = optind; i < argc; ++i) cl.ignored.push_back(argv[i]);
    // The version ends the run before every other check, wherever it stands.
    if (cl.opts.version) return cl;
    // Mirror conflicts are reported first, then --list, then --json, then --windows-media; only
    // the first error found is kept.
    cl.error = mirrorUsageError(cl.opts);
    if (!cl.error.empty()) {
        cl.outcome = CommandLine::UsageError;
    } else if (cl.opts.list && (cl.opts.install || cl.opts.keep_files || cl.opts.extract_drivers)) {
        cl.outcome = CommandLine::UsageError;
        cl.error = "--list cannot be combined with --install, --keep-files or --extract-drivers";
    } else if (cl.opts.json && !cl.opts.list) {
        cl.outcome = CommandLine::UsageError;
        cl.error = "--json needs --list";
    } else if (cl.opts.windows_media) {
        cl.error = windowsMediaError(cl.opts);
        if (!cl.error.empty()) cl.outcome = CommandLine::UsageError;
        // --windows-media implies unpacking to the support files; this is set even when an error
        // has just been recorded.
        cl.opts.extract_drivers = true;
    }
    return cl;
}

}  // namespace dromlin
