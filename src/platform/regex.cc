/*
 * Wraps PCRE2's 8-bit library in UTF mode. The constructor compiles the pattern, tries JIT, sizes
 * match data from the pattern and builds a match context holding the match limit and, under JIT, a
 * larger JIT stack. Each search goes through matchAt, which writes into the Regex's one match
 * data. The ovector is therefore read right after each match, before the next call overwrites it.
 */
#include "platform/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace dromlin {

namespace {

// A bound on backtracking steps; reaching it makes matchAt throw a RegexError instead of running
// on.
constexpr uint32_t MATCH_LIMIT = 10'000'000;

std::string errorText(int code) {
    PCRE2_UCHAR buf[256];
    // A negative result means an unknown code or a short buffer, so the number alone is given.
    if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
    return reinterpret_cast<char*>(buf);
}

pcre2_code* codeOf(const Regex& re) { return static_cast<pcre2_code*>(re.code); }

// Runs one match from `offset`; true on a match, false on none, throws when matching gave up.
bool matchAt(const Regex& re, const std::string& text, size_t offset, uint32_t options) {
    int rc = pcre2_match(codeOf(re), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset,
                         options, static_cast<pcre2_match_data*>(re.match_data),
                         static_cast<pcre2_match_context*>(re.context));
    // 0 means a match whose offsets did not all fit, and it still counts as one.
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT)
        throw RegexError{"the pattern needs too much backtracking on this text (" + errorText(rc) + ")"};
    throw RegexError{errorText(rc)};
}

}  // namespace

Regex::Regex(const std::string& pattern, Case letter_case)
    : code(nullptr), match_data(nullptr), context(nullptr), jit_stack(nullptr) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // In UTF mode, text that is not valid UTF-8 makes pcre2_match fail, and matchAt throws that as
    // a RegexError.
    uint32_t options = PCRE2_UTF | (letter_case == Case::Ignored ? PCRE2_CASELESS : 0);
    pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                                  &offset, nullptr);
    // `offset` is the position in the pattern where compiling stopped.
    if (!c) throw RegexError{errorText(error) + " at offset " + std::to_string(offset)};
    code = c;
    // JIT where available; interpreted matching still works without it.
    bool jit = pcre2_jit_compile(c, PCRE2_JIT_COMPLETE) == 0;
    match_data = pcre2_match_data_create_from_pattern(c, nullptr);
    pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(ctx, MATCH_LIMIT);
    context = ctx;
    if (jit) {
        // The stack starts at 32 KiB and may grow to 8 MiB; when it cannot be made, JIT matching
        // keeps PCRE2's default stack.
        pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
        if (stack) pcre2_jit_stack_assign(ctx, nullptr, stack);
        jit_stack = stack;
    }
}

Regex::~Regex() {
    // Each PCRE2 free function ignores null, so a Regex without a JIT stack is freed the same way.
    pcre2_jit_stack_free(static_cast<pcre2_jit_stack*>(jit_stack));
    pcre2_match_context_free(static_cast<pcre2_match_context*>(context));
    pcre2_match_data_free(static_cast<pcre2_match_data*>(match_data));
    pcre2_code_free(codeOf(*this));
}

bool regexSearch(const Regex& re, const std::string& text) { return matchAt(re, text, 0, 0); }

std::optional<std::string> regexFirstMatch(const Regex& re, const std::string& text) {
    if (!matchAt(re, text, 0, 0)) return std::nullopt;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(static_cast<pcre2_match_data*>(re.match_data));
    return text.substr(ov[0], ov[1] - ov[0]);
}

std::vector<std::string> regexFindAll(const Regex& re, const std::string& text) {
    std::vector<std::string> found;
    size_t offset = 0;
    uint32_t options = 0;
    // `<=` lets an empty match at the very end be found.
    while (offset <= text.size()) {
        if (!matchAt(re, text, offset, options)) {
            // With no options set, the previous match was not empty, so no match means the search
            // is over. Otherwise only a non-empty match at the empty match's position failed, and
            // the search moves on.
            if (options == 0) break;
            // An empty match was here: move on by one character.
            ++offset;
            while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) ++offset;
            options = 0;
            continue;
        }
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(static_cast<pcre2_match_data*>(re.match_data));
        uint32_t pairs = pcre2_get_ovector_count(static_cast<pcre2_match_data*>(re.match_data));
        // With capture groups, the first group's text is kept and an unset group gives ""; without
        // groups, the whole match is kept.
        size_t g = pairs > 1 ? 1 : 0;
        if (ov[2 * g] != PCRE2_UNSET) found.emplace_back(text, ov[2 * g], ov[2 * g + 1] - ov[2 * g]);
        else found.emplace_back();
        offset = ov[1];
        // After an empty match, the same spot is retried for a non-empty anchored match. For "a*"
        // on "ba", this yields "" at 0, the retry fails on 'b', then "a" at 1, then "" at 2, whose
        // retry fails, and offset 3 ends the loop.
        options = ov[0] == ov[1] ? PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED : 0;
    }
    return found;
}

}  // namespace dromlin
