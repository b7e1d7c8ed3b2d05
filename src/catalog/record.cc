/*
 * Reads a catalog product's plist record into the facts the other catalog code uses.
 * candidateProduct pairs an id with its record and derives a PackageEntry from the first element
 * of "Packages". That entry holds a refusal message naming the first fault in the record's shape,
 * the download facts from catalogPackage, and the size and digest exactly as listed.
 * catalogPackage keeps only a size that is non-negative and fits in int64_t, and only a digest
 * that is SHA-1 hex, lowered. postDate reads "PostDate", and postDateText formats it or gives
 * "(none)".
 */
#include "catalog/catalog.h"

#include <cctype>
#include <cstdint>

#include "platform/datetime.h"
#include "platform/digest.h"
#include "platform/text.h"

namespace dromlin {

namespace {

std::optional<std::string> stringEntry(const PlistDict& dict, const char* key) {
    const PlistValue* v = dictGet(dict, key);
    // A missing key and a value that is not a string both give nothing.
    const std::string* s = v ? asString(*v) : nullptr;
    if (!s) return std::nullopt;
    return *s;
}

// A digest in lower-case hex when it is a SHA-1's: forty hex digits.
std::optional<std::string> sha1Hex(const std::string& digest) {
    std::string lower = asciiLower(digest);
    if (!isSha1Hex(lower)) return std::nullopt;
    return lower;
}

PackageEntry packageEntry(const std::string& prod_id, const CatalogProduct& product) {
    PackageEntry entry;
    const std::string id = "Catalog product " + prod_id;
    const PlistValue* packages_value = dictGet(product, "Packages");
    const PlistArray* packages = packages_value ? asArray(*packages_value) : nullptr;
    // first is null whenever Packages is missing, is not an array, is empty, or starts with
    // something other than a dictionary; the checks below tell these cases apart.
    const PlistDict* first = packages && !packages->empty() ? asDict(packages->front()) : nullptr;
    if (!packages_value) entry.refusal = id + " has no Packages.";
    else if (!packages) entry.refusal = id + " has Packages that is not an array.";
    else if (packages->empty()) entry.refusal = id + " has an empty Packages list.";
    else if (!first) entry.refusal = id + " has a package that is not a dictionary.";
    // Without a package dictionary nothing else can be read, and the refusal is already set.
    if (!first) return entry;

    const PlistValue* url = dictGet(*first, "URL");
    // A URL fault sets the refusal but does not return, so the download facts, size and digest are
    // still filled in.
    if (!url) entry.refusal = id + " has a package without a URL.";
    else if (!asString(*url)) entry.refusal = id + " has a package URL that is not a string.";
    entry.download = catalogPackage(*first);

    const PlistValue* size = dictGet(*first, "Size");
    // Unlike catalogPackage, this keeps a negative signed size or an unsigned one above INT64_MAX
    // as it is, so the listing shows what the record says.
    if (const int64_t* n = size ? std::get_if<int64_t>(&size->v) : nullptr) entry.listed_size = *n;
    else if (const uint64_t* u = size ? std::get_if<uint64_t>(&size->v) : nullptr) entry.listed_size = *u;
    // Only a well-formed SHA-1 is checked against; the listings show whatever is there.
    entry.listed_digest = stringEntry(*first, "Digest");
    return entry;
}

}  // namespace

CatalogPackage catalogPackage(const PlistDict& package) {
    CatalogPackage facts;
    facts.url = stringEntry(package, "URL").value_or("");
    const PlistValue* size = dictGet(package, "Size");
    if (const int64_t* n = size ? std::get_if<int64_t>(&size->v) : nullptr) {
        // A negative size leaves facts.size unset.
        if (*n >= 0) facts.size = *n;
    } else if (const uint64_t* u = size ? std::get_if<uint64_t>(&size->v) : nullptr) {
        // An unsigned size of 2^63 or more cannot be held as int64_t and is dropped.
        if (*u <= static_cast<uint64_t>(INT64_MAX)) facts.size = static_cast<int64_t>(*u);
    }
    // A digest that is not SHA-1 hex leaves facts.digest empty rather than failing.
    if (std::optional<std::string> digest = stringEntry(package, "Digest")) facts.digest = sha1Hex(*digest);
    return facts;
}

std::optional<PlistDate> postDate(const CandidateProduct& c) {
    const PlistValue* v = dictGet(c.product, "PostDate");
    if (!v) return std::nullopt;
    const PlistDate* date = asDate(*v);
    // A missing PostDate is only nothing, but a PostDate of another type is an error.
    if (!date) throw CatalogError{"Catalog product " + c.prod_id + " has a PostDate that is not a date."};
    return *date;
}

std::string postDateText(const std::optional<PlistDate>& date) { return date ? formatDate(*date) : "(none)"; }

CandidateProduct candidateProduct(std::string prod_id, CatalogProduct product) {
    CandidateProduct c{std::move(prod_id), std::move(product)};
    // Uses c's own members, because prod_id and product were moved from on the line above.
    c.package = packageEntry(c.prod_id, c.product);
    return c;
}

}  // namespace dromlin
