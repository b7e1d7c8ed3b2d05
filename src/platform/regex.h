#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace dromlin {

struct RegexError : Error {
    explicit RegexError(std::string message) : Error(std::move(message), "regular expression") {}
};

// A compiled PCRE2 pattern (UTF mode, JIT where available, bounded matching).
struct Regex {
    enum class Case { Sensitive, Ignored };
    explicit Regex(const std::string& pattern, Case letter_case = Case::Sensitive);  // throws RegexError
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

// The text of the first match (the whole of it), or nothing.
std::optional<std::string> regexFirstMatch(const Regex& re, const std::string& text);

// Every non-overlapping match, left to right, as the text of capture group 1.
std::vector<std::string> regexFindAll(const Regex& re, const std::string& text);

}  // namespace dromlin
