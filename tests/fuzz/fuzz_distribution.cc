// A distribution text through the UTF-8 filter, a model pattern and the
// supported-model pattern, and its bytes through the reader of its title and
// version (and the server-metadata reader, which gets the same bytes). The
// input's first line (at most 64 bytes) is the model, used as a pattern the
// way the scan uses it, and a version to compare with; the rest is the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "console/console.h"
#include "platform/regex.h"
#include "platform/text.h"

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// What the supported-model pattern can match: 4-12 letters, 1-2 digits 1-9, a comma, a digit 1-6.
bool looksLikeSupportedModel(const std::string& m) {
    size_t i = 0;
    while (i < m.size() && isLetter(m[i])) ++i;
    if (i < 4 || i > 12) return false;
    size_t digits = 0;
    while (i < m.size() && m[i] >= '1' && m[i] <= '9') ++i, ++digits;
    if (digits < 1 || digits > 2) return false;
    return m.size() == i + 2 && m[i] == ',' && m[i + 1] >= '1' && m[i + 1] <= '6';
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A fact is never empty and never starts or ends with a blank, and its JSON
// form is one valid UTF-8 string literal without raw control characters.
void checkFact(const std::optional<std::string>& fact) {
    if (!fact) return;
    if (fact->empty() || isBlank(fact->front()) || isBlank(fact->back())) __builtin_trap();
    std::string json = dromlin::jsonString(*fact);
    if (json.size() < 2 || json.front() != '"' || json.back() != '"' || !dromlin::isValidUtf8(json)) __builtin_trap();
    for (size_t i = 1; i + 1 < json.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(json[i]);
        if (c < 0x20 || c == 0x7F) __builtin_trap();
        if (c == '\\') ++i;  // the escaped character, a quotation mark among them
        else if (c == '"') __builtin_trap();
    }
}

// Versions are ordered: each against itself is equal, and swapping turns the order round.
void checkOrder(const std::string& a, const std::string& b) {
    if (dromlin::compareVersions(a, a) != 0) __builtin_trap();
    int ab = dromlin::compareVersions(a, b), ba = dromlin::compareVersions(b, a);
    if ((ab > 0) != (ba < 0) || (ab == 0) != (ba == 0)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t newline = input.find('\n');
    if (newline == std::string::npos || newline > 64) newline = std::min<size_t>(input.size(), 64);
    std::string model = input.substr(0, newline);
    std::string bytes = input.substr(std::min(input.size(), newline + 1));

    dromlin::DistributionFacts facts = dromlin::distributionFacts(bytes);
    checkFact(facts.title);
    checkFact(facts.version);
    std::optional<std::string> metadata = dromlin::metadataVersion(bytes);
    checkFact(metadata);
    checkOrder(model, facts.version.value_or(bytes));
    if (metadata) checkOrder(*metadata, model);

    std::string text = dromlin::dropInvalidUtf8(bytes);
    // The filter's output is valid UTF-8, so filtering it again changes nothing.
    if (dromlin::dropInvalidUtf8(text) != text) __builtin_trap();

    try {
        dromlin::Regex pattern(model);
        dromlin::regexSearch(pattern, text);
    } catch (const dromlin::RegexError& e) {
        // Invalid patterns and give-ups of the matcher are reported, not crashes.
        if (e.message.empty()) __builtin_trap();
    }

    try {
        std::vector<std::string> models = dromlin::supportedModels(text);
        for (const std::string& m : models)
            if (!looksLikeSupportedModel(m) || text.find(m) == std::string::npos) __builtin_trap();
        dromlin::Regex supported(dromlin::SUPPORTED_MODEL_PATTERN);
        if (dromlin::regexSearch(supported, text) == models.empty()) __builtin_trap();
    } catch (const dromlin::CatalogError& e) {
        if (e.message.empty()) __builtin_trap();
    } catch (const dromlin::RegexError& e) {
        if (e.message.empty()) __builtin_trap();
    }
    return 0;
}
