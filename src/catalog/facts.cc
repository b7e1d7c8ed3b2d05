/*
 * Reads a product's title and version from its distribution file and its version from its server
 * metadata. distributionFacts takes the title, pkg-ref and strings elements from the XML and picks
 * one language's strings blocks. StringsReader reads the entries of those blocks, and their SU_
 * values win over the title element and the pkg-ref version. fetchMissingVersions groups the
 * candidates that lack a version by their ServerMetadataURL and fetches each URL once through
 * fetchAhead. It keeps each result in the run, a failure as nothing, so later calls neither fetch
 * nor warn again.
 */
#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "catalog/catalog.h"
#include "console/console.h"
#include "platform/plist.h"
#include "platform/text.h"
#include "platform/xml.h"

namespace dromlin {

namespace {

// The same six characters as isspace in the C locale; a byte above 127 is never blank.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The text without its leading and trailing blanks; nothing when that leaves nothing.
std::optional<std::string> trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    // " 6.1\n" gives "6.1", while "  " gives nothing, so an all-blank value counts as absent
    // wherever its result fills a slot.
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

// The first attribute with exactly this name, case-sensitive; the pointer is into `element` and
// lives only as long as it does.
const std::string* attribute(const XmlElement& element, const char* name) {
    for (const auto& [key, value] : element.attributes)
        if (key == name) return &value;
    return nullptr;
}

// Strings for English: "English", "en" or "en_…"/"en-…", in any case.
bool isEnglish(const std::string& language) {
    // rfind at 0 tests for a prefix: "EN-us" and "en_GB" are English, "eng" is not.
    std::string lower = asciiLower(language);
    return lower == "english" || lower == "en" || lower.rfind("en_", 0) == 0 || lower.rfind("en-", 0) == 0;
}

// A reader of the localized strings' text: `"KEY" = "value";` entries with
// comments between them. A malformed entry is skipped up to the next line.
struct StringsReader {
    // A view of the element's text, not a copy; `at` may reach text.size(), which atEnd treats as
    // the end.
    std::string_view text;
    size_t at = 0;

    bool atEnd() const { return at >= text.size(); }

    void skipSpaceAndComments() {
        while (!atEnd()) {
            if (isBlank(text[at])) {
                ++at;
            } else if (text.compare(at, 2, "/*") == 0) {
                size_t end = text.find("*/", at + 2);
                at = end == std::string_view::npos ? text.size() : end + 2;
            } else if (text.compare(at, 2, "//") == 0) {
                size_t end = text.find('\n', at);
                at = end == std::string_view::npos ? text.size() : end + 1;
            } else {
                return;
            }
        }
    }

    // A string in double or single quotes, with backslash escapes.
    std::optional<std::string> quoted() {
        // Not at a quote: nothing, and nothing is consumed.
        if (atEnd() || (text[at] != '"' && text[at] != '\'')) return std::nullopt;
        char quote = text[at++];
        std::string value;
        while (!atEnd()) {
            char c = text[at++];
            if (c == quote) return value;
            if (c == '\\' && !atEnd()) {
                c = text[at++];
                if (c == 'n') c = '\n';
                else if (c == 't') c = '\t';
                else if (c == 'r') c = '\r';
            }
            value.push_back(c);
        }
        // An unclosed quote leaves `at` at the end of the text, so reading ends with no further
        // entries.
        return std::nullopt;
    }

    bool expect(char c) {
        skipSpaceAndComments();
        if (atEnd() || text[at] != c) return false;
        ++at;
        return true;
    }

    // The next entry, or nothing at the end of the text.
    std::optional<std::pair<std::string, std::string>> next() {
        // Each failed attempt skips to the line after the one where parsing stopped, so the loop
        // always advances. Because expect skips blanks first, a missing ';' can leave `at` on the
        // next entry's line, and that entry is lost too.
        for (;;) {
            skipSpaceAndComments();
            if (atEnd()) return std::nullopt;
            std::optional<std::string> key = quoted();
            std::optional<std::string> value;
            if (key && expect('=')) {
                skipSpaceAndComments();
                value = quoted();
            }
            if (value && expect(';')) return std::make_pair(std::move(*key), std::move(*value));
            size_t line_end = text.find('\n', at);
            at = line_end == std::string_view::npos ? text.size() : line_end + 1;
        }
    }
};

// "SU_TITLE" and the like: what a title names when the strings hold the text.
bool isKeyName(const std::string& text) {
    // Only A-Z, 0-9 and '_', with at least one '_': "SU_TITLE" qualifies, "TITLE" and "" do not.
    bool underscore = false;
    for (char c : text) {
        if (c == '_') underscore = true;
        else if (!(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9')) return false;
    }
    return underscore;
}

}  // namespace

DistributionFacts distributionFacts(const std::string& document) {
    std::vector<XmlElement> elements;
    try {
        // Malformed XML gives no title and no version at all.
        elements = findElements(document, {"title", "pkg-ref", "strings"});
    } catch (const XmlError&) {
        return {};
    }
    // English strings, or those that name no language when none is English.
    bool english_strings = false;
    // A first pass settles which strings blocks count. With blocks "fr" and unlabelled, the
    // unlabelled one is read. With "en" and unlabelled, only "en" is read.
    for (const XmlElement& e : elements) {
        const std::string* language = attribute(e, "language");
        english_strings = english_strings || (e.name == "strings" && language && isEnglish(*language));
    }
    std::optional<std::string> su_title, su_vers, su_version, title, pkg_version;
    bool title_seen = false;
    for (const XmlElement& e : elements) {
        // Only the first title element, even when it trims to nothing.
        if (e.name == "title" && !title_seen) {
            title_seen = true;
            title = trimmed(e.text);
        } else if (e.name == "pkg-ref" && !pkg_version) {
            // A pkg-ref whose version is missing or blank leaves the slot empty, so a later
            // pkg-ref may still fill it.
            if (const std::string* version = attribute(e, "version")) pkg_version = trimmed(*version);
        } else if (e.name == "strings") {
            const std::string* language = attribute(e, "language");
            if (english_strings ? !language || !isEnglish(*language) : language != nullptr) continue;
            StringsReader reader{e.text};
            while (std::optional<std::pair<std::string, std::string>> entry = reader.next()) {
                std::optional<std::string>* slot = entry->first == "SU_TITLE"     ? &su_title
                                                   : entry->first == "SU_VERS"    ? &su_vers
                                                   : entry->first == "SU_VERSION" ? &su_version
                                                                                  : nullptr;
                // Across every matching block in document order, the first non-blank value of each
                // key is kept.
                if (slot && !*slot) *slot = trimmed(entry->second);
            }
        }
    }
    DistributionFacts facts;
    // An unresolved key such as "SU_TITLE" standing as the title gives no title rather than the
    // key.
    facts.title = su_title ? su_title : title && !isKeyName(*title) ? title : std::nullopt;
    facts.version = su_vers ? su_vers : su_version ? su_version : pkg_version;
    return facts;
}

std::optional<std::string> metadataVersion(std::string bytes) {
    std::string gzip_error;
    // A body that cannot be inflated gives nothing; its error text is dropped.
    if (!gunzipIfCompressed(bytes, gzip_error)) return std::nullopt;
    try {
        PlistValue root = parsePropertyList(std::move(bytes));
        const PlistDict* dict = asDict(root);
        // Missing at any step (the root not a dictionary, no key, not a string) gives nothing.
        const PlistValue* version = dict ? dictGet(*dict, "CFBundleShortVersionString") : nullptr;
        const std::string* text = version ? asString(*version) : nullptr;
        return text ? trimmed(*text) : std::nullopt;
    } catch (const PlistError&) {
        return std::nullopt;
    }
}

void fetchMissingVersions(CatalogRun& run, std::vector<CandidateProduct>& candidates,
                          const std::optional<std::string>& product_id) {
    // Each file once, for every candidate that names it.
    std::vector<std::string> urls;
    // Parallel to `urls`: wanting[i] holds the candidates that need urls[i]. Candidates c1 and c3
    // with URL X and c2 with Y give urls [X, Y] and wanting [[c1, c3], [c2]].
    std::vector<std::vector<CandidateProduct*>> wanting;
    for (CandidateProduct& c : candidates) {
        if (c.version || (product_id && c.prod_id != *product_id)) continue;
        const PlistValue* meta = dictGet(c.product, "ServerMetadataURL");
        const std::string* url = meta ? asString(*meta) : nullptr;
        if (!url) continue;
        // Even a failed earlier fetch, stored as nothing, is reused: no new request and no
        // repeated warning.
        if (auto known = run.metadata_versions.find(*url); known != run.metadata_versions.end()) {
            c.version = known->second;
            continue;
        }
        auto listed = std::find(urls.begin(), urls.end(), *url);
        if (listed == urls.end()) {
            urls.push_back(*url);
            wanting.emplace_back();
            listed = urls.end() - 1;
        }
        wanting[static_cast<size_t>(listed - urls.begin())].push_back(&c);
    }
    // The callback runs on this thread before fetchAhead returns, so the pointers into
    // `candidates` are still valid. A body that was fetched but holds no version leaves the
    // version unknown without a warning.
    fetchAhead(run.workers, run.network, urls, [&](size_t i, FetchResult& fetched) {
        std::optional<std::string> version = fetched.ok ? metadataVersion(std::move(fetched.body)) : std::nullopt;
        for (CandidateProduct* c : wanting[i]) {
            c->version = version;
            // One warning per candidate that named the URL.
            if (!fetched.ok)
                writeError("Warning: could not read the server metadata " + redactCredentials(urls[i]) +
                           " of product " + c->prod_id + " (" + fetched.error + "); its version stays unknown.\n");
        }
        run.metadata_versions[urls[i]] = std::move(version);
    });
}

}  // namespace dromlin
