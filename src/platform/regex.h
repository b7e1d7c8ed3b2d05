#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace dromlin {

struct RegexError : Error {
    explicit RegexError(std::string message) : Error(std::move(message), "regular expression") {}
};

// A compiled PCRE2 pattern (UTF mode, JIT where available, bounded matching).
struct Regex {
    explicit Regex(const std::string& pattern);  // throws RegexError
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
    void* code;
    void* match_data;
    void* context;
    void* jit_stack;
};

// Unanchored search; throws RegexError when matching gives up (match limit).
bool regexSearch(const Regex& re, const std::string& text);

// Every non-overlapping match, left to right, as the text of capture group 1.
std::vector<std::string> regexFindAll(const Regex& re, const std::string& text);

}  // namespace dromlin
