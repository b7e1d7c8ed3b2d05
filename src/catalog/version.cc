/*
 * Orders Boot Camp version strings and finds the candidate with the highest one. compareVersions
 * splits both strings at dots and compares them part by part, taking a missing trailing part as
 * "0". Numeric parts compare by value and rank below text parts, which compare as text.
 * highestVersion skips candidates without a version and breaks a tie by the later post date.
 */
#include <algorithm>
#include <string_view>

#include "catalog/catalog.h"
#include "platform/datetime.h"

namespace dromlin {

namespace {

bool isNumber(std::string_view part) {
    for (char c : part)
        if (c < '0' || c > '9') return false;
    // An empty part, as between the dots of "6..1", counts as a number; with no digits left after
    // stripping zeros, it equals "0".
    return true;
}

int sign(int n) { return (n > 0) - (n < 0); }

// Numbers by value, of any length; other parts after them, as text.
int compareParts(std::string_view a, std::string_view b) {
    bool a_number = isNumber(a), b_number = isNumber(b);
    // A number ranks below text, so "10" < "beta".
    if (a_number != b_number) return a_number ? -1 : 1;
    if (!a_number) return sign(a.compare(b));
    // Leading zeros go, and "000" becomes empty (find_first_not_of gives npos, capped at the
    // size); so "007" equals "7".
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    // With the zeros gone, more digits means a larger value ("10" beats "9"), so parts of any
    // length compare without overflow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return sign(a.compare(b));
}

// The part before the next dot, taken off `rest`; "0" once it is used up.
std::string_view nextPart(std::string_view& rest, bool& used_up) {
    // Once a string is used up, it keeps giving "0", which lets the shorter version be padded.
    if (used_up) return "0";
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (dot == std::string_view::npos) used_up = true;
    else rest.remove_prefix(dot + 1);
    return part;
}

// A date beats none.
bool isLaterPost(const std::optional<PlistDate>& a, const std::optional<PlistDate>& b) {
    return a && (!b || isLater(*a, *b));
}

}  // namespace

int compareVersions(const std::string& a, const std::string& b) {
    std::string_view rest_a = a, rest_b = b;
    bool done_a = false, done_b = false;
    // Trace of "6.1" against "6.1.0": 6 and 6 are equal, 1 and 1 are equal, then the used-up side
    // gives "0" against "0", and both are done, so the result is 0.
    while (!done_a || !done_b) {
        int order = compareParts(nextPart(rest_a, done_a), nextPart(rest_b, done_b));
        if (order != 0) return order;
    }
    return 0;
}

const CandidateProduct* highestVersion(const std::vector<CandidateProduct>& candidates) {
    const CandidateProduct* best = nullptr;
    for (const CandidateProduct& c : candidates) {
        if (!c.version) continue;
        // The first versioned candidate is taken outright.
        int order = best ? compareVersions(*c.version, *best->version) : 1;
        // An equal version goes to the later post date, and an equal or missing date keeps the
        // earlier candidate; postDate throws for a PostDate that is not a date.
        if (order > 0 || (order == 0 && isLaterPost(postDate(c), postDate(*best)))) best = &c;
    }
    return best;
}

}  // namespace dromlin
