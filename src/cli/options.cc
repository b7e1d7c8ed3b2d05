#include "cli/options.h"

#include <getopt.h>

namespace dromlin {

namespace {

// In the order of the help listing.
const option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},          {"model", required_argument, nullptr, 'm'},
    {"install", no_argument, nullptr, 'i'},       {"output-dir", required_argument, nullptr, 'o'},
    {"keep-files", no_argument, nullptr, 'k'},    {"product-id", required_argument, nullptr, 'p'},
    {"version", no_argument, nullptr, 'V'},       {nullptr, 0, nullptr, 0},
};

// Leading ':' makes a missing value report ':', '+' is not used so that
// non-options anywhere are skipped over.
const char SHORT_OPTIONS[] = ":hm:io:kp:V";

std::string longName(int val) {
    for (const option* o = LONG_OPTIONS; o->name; ++o)
        if (o->val == val) return o->name;
    return "";
}

std::string describeError(int rc, const std::string& token) {
    bool is_long = token.rfind("--", 0) == 0;
    std::string shown = is_long ? token.substr(0, token.find('=')) : std::string("-") + static_cast<char>(optopt);
    if (rc == ':') return "option '" + (is_long ? "--" + longName(optopt) : shown) + "' requires a value";
    if (is_long && optopt != 0) return "option '--" + longName(optopt) + "' does not take a value";
    if (is_long) return "unrecognized option '" + shown + "'";
    return "unrecognized option '" + shown + "'";
}

}  // namespace

std::string usageLine() { return "usage: dromlin [-h] [-m MODEL] [-i] [-o OUTPUT_DIR] [-k] [-p PRODUCT_ID] [-V]"; }

std::string helpText() {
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
           "  -V, --version         Output the version of dromlin.\n";
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    std::vector<std::string> storage;
    storage.push_back("dromlin");
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(storage.size());

    CommandLine cl;
    optind = 0;  // start afresh: glibc keeps state between calls
    opterr = 0;
    for (;;) {
        int prev = optind == 0 ? 1 : optind;
        int rc = getopt_long(argc, argv.data(), SHORT_OPTIONS, LONG_OPTIONS, nullptr);
        if (rc == -1) break;
        switch (rc) {
            case 'h': cl.outcome = CommandLine::Help; return cl;
            case 'm':
                if (!cl.opts.model) cl.opts.model.emplace();
                cl.opts.model->push_back(optarg);
                break;
            case 'i': cl.opts.install = true; break;
            case 'o': cl.opts.output_dir = optarg; break;
            case 'k': cl.opts.keep_files = true; break;
            case 'p': cl.opts.product_id = optarg; break;
            case 'V': cl.opts.version = true; break;
            default: {
                int at = optind > prev ? optind - 1 : prev;
                std::string token = at < argc ? argv[at] : "";
                cl.outcome = CommandLine::UsageError;
                cl.error = describeError(rc, token);
                return cl;
            }
        }
    }
    return cl;
}

}  // namespace dromlin
