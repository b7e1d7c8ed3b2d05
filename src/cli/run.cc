#include "cli/run.h"

#include <cstdio>
#include <map>
#include <new>

#include "catalog/catalog.h"
#include "cli/options.h"
#include "console/console.h"
#include "mirror/mirror.h"
#include "model/model.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/signals.h"
#include "platform/text.h"
#include "retrieval/download.h"
#include "retrieval/errors.h"
#include "retrieval/install.h"
#include "retrieval/media.h"

namespace dromlin {

namespace {

// A command line that parses but cannot run, worded for the user.
struct OptionError : Error {
    explicit OptionError(std::string message) : Error(std::move(message), "options") {}
};

[[noreturn]] void refuse(const std::string& message) { throw OptionError{message}; }

// Where the run writes, once checked: the output directory ("" for a listing
// or a medium), the Windows medium and the download cache.
struct RunPaths {
    std::string output_dir;
    std::optional<MediumRoot> medium;
    std::optional<std::string> cache_dir;
};

// A directory of the run's own (`what` names it in messages), created when
// missing but not its parents: a mistyped path is reported, not made.
void directoryToWrite(const std::string& what, const std::string& dir) {
    try {
        createDirectory(dir);
    } catch (const FsError& e) {
        refuse(what + " " + dir + " cannot be created: " + e.message);
    }
    if (!isWritable(dir)) refuse(what + " " + dir + " is not writable!");
}

// The checks of the command line, in their fixed order.
RunPaths checkOptions(const Options& opts, const HostSystem& sys) {
    if (opts.install) {
        if (sys.system != System::Windows) refuse("Installing Boot Camp can only be done on Windows!");
        if (sys.machine != "AMD64") refuse("Installing on anything other than 64-bit Windows is not supported!");
    }
    std::string output_dir;
    std::optional<MediumRoot> medium;
    if (opts.windows_media) {
        medium = inspectMedium(*opts.windows_media);
        refuseForeignEntries(*medium, expectedMediaEntries());
    } else if (!opts.list && !opts.make_mirror) {  // a listing writes nothing, a mirror writes to its own directory
        output_dir = opts.output_dir.value_or(currentDirectory());
        if (!isDirectory(output_dir)) refuse("Output directory " + output_dir + " does not exist!");
        if (!isWritable(output_dir)) refuse("Output directory " + output_dir + " is not writable!");
    }
    if (opts.keep_files && !opts.install) refuse("--keep-files is only useful with --install.");
    if (opts.catalog_url && !isHttpUrl(*opts.catalog_url) && !savedCatalogPath(*opts.catalog_url))
        refuse("Catalog URL " + redactCredentials(*opts.catalog_url) +
               " is not an http, https or file URL, nor the path of a saved catalog.");
    std::optional<std::string> cache_dir;
    if (opts.download_cache) {
        cache_dir = *opts.download_cache;
        directoryToWrite("Cache directory", *cache_dir);
    }
    if (opts.make_mirror) {
        if (!isHttpUrl(*opts.mirror_url))
            refuse("Mirror URL " + redactCredentials(*opts.mirror_url) + " is not an http or https URL.");
        directoryToWrite("Mirror directory", *opts.make_mirror);
    }
    return RunPaths{output_dir, std::move(medium), cache_dir};
}

std::vector<std::string> settleModels(const Options& opts, const HostSystem& sys) {
    std::vector<std::string> models;
    // A mirror without models holds every model's products.
    if (opts.make_mirror && !opts.model) return models;
    if (opts.model) {
        models = *opts.model;
    } else if (std::optional<std::string> detected = getMachineModel(sys)) {
        models.push_back(*detected);
    }
    // Only the first is tested: a later empty one is a pattern that matches everything.
    if (models.empty() || models.front().empty())
        refuse("Could not determine machine model. Please specify one with -m.");
    return models;
}

// The versions that the distribution files lack, fetched only where the run
// shows or compares them: the listed products, or every candidate for the
// choice by version unless -p makes it.
void fetchNeededVersions(CatalogRun& catalog, std::vector<CandidateProduct>& candidates, const Options& opts) {
    bool named = opts.product_id.has_value();
    if (opts.by_version && (opts.list || !named)) fetchMissingVersions(catalog, candidates);
    else if (opts.list) fetchMissingVersions(catalog, candidates, named ? opts.product_id : std::nullopt);
}

int run(const std::vector<std::string>& args, const HostSystem& sys) {
    CommandLine cl = parseCommandLine(args);
    if (cl.outcome == CommandLine::Help) {
        std::fputs(helpText().c_str(), stdout);
        std::fflush(stdout);
        return 0;
    }
    if (cl.outcome == CommandLine::UsageError) {
        writeError(usageLine() + "\ndromlin: error: " + cl.error + "\n");
        return 2;
    }
    const Options& opts = cl.opts;
    if (opts.version) {
        plainLine(VERSION);
        return 0;
    }
    for (const std::string& arg : cl.ignored) writeError(ignoredArgumentWarning(arg) + "\n");
    RunPaths paths = checkOptions(opts, sys);
    std::vector<std::string> models = settleModels(opts, sys);
    setStatusToErrorStream(opts.json);
    HttpClient http;
    if (opts.make_mirror) {
        status(models.empty() ? std::string("Mirroring the Boot Camp products of every model.")
                              : "Using Mac model(s): " + joinWords(models, ", "));
        makeMirror(http,
                   MirrorRequest{*opts.make_mirror, *opts.mirror_url, models, opts.catalog_url, paths.cache_dir,
                                 opts.prune, opts.network},
                   sys);
        status("Done.");
        return 0;
    }
    status("Using Mac model(s): " + joinWords(models, ", "));

    CatalogRun catalog;  // read once for every model
    catalog.network = opts.network;
    // Held back until every model is listed, so a failure leaves no partial document.
    std::vector<ModelListing> listings;
    bool unlisted = false;  // a model that no product names, said and passed over by a listing
    // The products this run has landed, with the model each was landed for.
    std::map<std::string, std::string> landed;
    for (const std::string& model : models) {
        throwIfInterrupted();
        std::vector<CandidateProduct> candidates;
        try {
            candidates = scanCatalog(http, catalog, model, opts.catalog_url, paths.cache_dir);
        } catch (const CatalogError& e) {
            if (!opts.list || !e.no_product) throw;
            writeError(e.message + "\n");
            unlisted = true;
            if (opts.json) listings.push_back(ModelListing{model, {}, std::nullopt, std::nullopt});
            continue;
        }
        fetchNeededVersions(catalog, candidates, opts);
        if (opts.list) {
            ModelListing shown = modelListing(candidates, model, opts.product_id, opts.by_version);
            if (opts.json) listings.push_back(std::move(shown));
            else showListing(shown, plainLine);
            continue;
        }
        ProductSelection selection = selectProduct(candidates, model, opts.product_id, opts.by_version, plainLine);
        if (!selection.note.empty()) writeError(selection.note + "\n");
        if (paths.medium) {
            downloadToMedium(http, selection.product, *paths.medium, sys, paths.cache_dir, catalog.network);
            continue;
        }
        const std::string& prod_id = selection.product.prod_id;
        if (auto earlier = landed.find(prod_id); earlier != landed.end()) {
            status(landingName(prod_id) + " is already here from this run (model " + earlier->second +
                   "); it is not fetched again.");
            continue;
        }
        std::string landing_dir = downloadProduct(http, selection.product, paths.output_dir, sys,
                                                  opts.extract_drivers, paths.cache_dir, catalog.network);
        landed.emplace(prod_id, model);
        // The checks let -i through on 64-bit Windows only.
        if (opts.install) installBootCamp(sys, landing_dir, opts.keep_files);
    }
    throwIfInterrupted();
    if (opts.json) writeDocument(listingJson(listings));
    if (unlisted) return 1;
    status("Done.");
    return 0;
}

}  // namespace

int runDromlin(const std::vector<std::string>& args, const HostSystem& sys) {
    installInterruptHandlers();
    // Every stage's failure ends here; the holders on the way up have cleaned up.
    auto fail = [](const std::string& message) {
        writeError(message + "\n");
        return 1;
    };
    try {
        return run(args, sys);
    } catch (const Interrupted& e) {
        return 128 + e.signal;
    } catch (const Error& e) {
        return fail(e.message);
    } catch (const NoCaCertificates& e) {
        return fail("No CA certificates found (looked in " + joinWords(e.looked_in, ", ") +
                    "); set SSL_CERT_FILE to a PEM bundle.");
    } catch (const std::bad_alloc&) {
        return fail("Out of memory.");
    }
}

}  // namespace dromlin
