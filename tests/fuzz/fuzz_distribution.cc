// A distribution text through the UTF-8 filter, a model pattern and the
// supported-model pattern. The input's first line (at most 64 bytes) is the
// model, used as a pattern the way the scan uses it; the rest is the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t newline = input.find('\n');
    if (newline == std::string::npos || newline > 64) newline = std::min<size_t>(input.size(), 64);
    std::string model = input.substr(0, newline);
    std::string text = dromlin::dropInvalidUtf8(input.substr(std::min(input.size(), newline + 1)));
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
    } catch (const dromlin::FatalError& e) {
        if (e.message.empty()) __builtin_trap();
    } catch (const dromlin::RegexError& e) {
        if (e.message.empty()) __builtin_trap();
    }
    return 0;
}
