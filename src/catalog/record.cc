#include "catalog/catalog.h"
#include "console/console.h"
#include "platform/datetime.h"

namespace dromlin {

namespace {

std::optional<std::string> stringEntry(const PlistDict& dict, const char* key) {
    const PlistValue* v = dictGet(dict, key);
    const std::string* s = v ? asString(*v) : nullptr;
    if (!s) return std::nullopt;
    return *s;
}

}  // namespace

std::optional<PlistDate> postDate(const CandidateProduct& c) {
    const PlistValue* v = dictGet(c.product, "PostDate");
    if (!v) return std::nullopt;
    const PlistDate* date = asDate(*v);
    if (!date) exitWithError("Catalog product " + c.prod_id + " has a PostDate that is not a date.");
    return *date;
}

std::string postDateText(const std::optional<PlistDate>& date) { return date ? formatDate(*date) : "(none)"; }

PackageFacts packageFacts(const CandidateProduct& c) {
    PackageFacts facts;
    const PlistValue* packages_value = dictGet(c.product, "Packages");
    const PlistArray* packages = packages_value ? asArray(*packages_value) : nullptr;
    const PlistDict* first = packages && !packages->empty() ? asDict(packages->front()) : nullptr;
    if (!first) return facts;
    const PlistValue* size = dictGet(*first, "Size");
    if (size && (std::holds_alternative<int64_t>(size->v) || std::holds_alternative<uint64_t>(size->v)))
        facts.size = size;
    facts.url = stringEntry(*first, "URL");
    facts.digest = stringEntry(*first, "Digest");
    return facts;
}

}  // namespace dromlin
