#include <gtest/gtest.h>

#include "platform/text.h"

namespace dromlin {
namespace {

std::string hex(const std::string& s) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(Text, DropInvalidUtf8Table) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain ascii", "plain ascii"},
        {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
        {"h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80"},
        // Boundaries of the valid ranges stay.
        {"\xC2\x80\xDF\xBF", "\xC2\x80\xDF\xBF"},
        {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
        {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        // Stray continuation bytes.
        {"a\x80" "b\xBF" "c", "abc"},
        {"\x80\x80\x80", ""},
        // Truncated sequences, at the end and in the middle.
        {"ab\xC3", "ab"},
        {"a\xE2\x9C" "b", "ab"},
        {"a\xF0\x9F\x98", "a"},
        {"a\xF0\x9F\x98" "b", "ab"},
        // A broken sequence does not swallow the valid one after it.
        {"\xE2\xC3\xA9", "\xC3\xA9"},
        {"\xF0\x9F\xE2\x9C\x93", "\xE2\x9C\x93"},
        // Overlong forms.
        {"a\xC0\x80" "b", "ab"},
        {"\xC1\xBF", ""},
        {"a\xE0\x80\x80" "b", "ab"},
        {"\xE0\x9F\xBF", ""},
        {"\xF0\x8F\xBF\xBF", ""},
        // Surrogates.
        {"x\xED\xA0\x80y", "xy"},
        {"\xED\xBF\xBF", ""},
        // Past U+10FFFF, and bytes that never start a sequence.
        {"a\xF4\x90\x80\x80" "b", "ab"},
        {"\xF5\x80\x80\x80", ""},
        {"a\xFF" "b\xFE" "c", "abc"},
        {"Mac\xFFmini8,1 \xC3\xA9", "Macmini8,1 \xC3\xA9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hex(dropInvalidUtf8(c.in)), hex(c.out)) << "input: " << hex(c.in);
        EXPECT_EQ(isValidUtf8(c.in), c.in == c.out) << "input: " << hex(c.in);
    }
}

TEST(Text, ValidityDoesNotDependOnWhereInALongTextASequenceStands) {
    // Long ASCII runs are checked by whole words: put each case at every offset of such a run.
    struct Case {
        std::string sequence;
        bool valid;
    };
    const Case cases[] = {{"\xC3\xA9", true}, {"\xF0\x9F\x98\x80", true}, {"\xFF", false},
                          {"\x80", false},     {"\xC0\x80", false},        {"\xED\xA0\x80", false}};
    for (const Case& c : cases) {
        for (size_t at = 0; at <= 70; ++at) {
            std::string text = std::string(at, 'a') + c.sequence + std::string(70 - at, 'b');
            EXPECT_EQ(isValidUtf8(text), c.valid) << hex(c.sequence) << " at " << at;
        }
        // Cut at the end of the text, wherever the words end.
        if (!c.valid || c.sequence.size() < 2) continue;
        for (size_t at = 0; at <= 70; ++at) {
            EXPECT_FALSE(isValidUtf8(std::string(at, 'a') + c.sequence.substr(0, c.sequence.size() - 1)))
                << hex(c.sequence) << " cut at " << at;
        }
    }
}

TEST(Text, JsonStringTable) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"Boot Camp 5.1", "\"Boot Camp 5.1\""},
        {"say \"hi\" C:\\dir", "\"say \\\"hi\\\" C:\\\\dir\""},
        {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
        {std::string("\0\x01\x08\x0C\x1F\x7F", 6), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\\u007f\""},
        // Valid UTF-8 stays as it is, the line separators included.
        {"h\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80 \xC2\x85", "\"h\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80 \xC2\x85\""},
        // One U+FFFD for each ill-formed sequence: a lone byte, or the start of a valid one cut short.
        {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
        {"\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xE2\x82" "x", "\"\xEF\xBF\xBD" "x\""},
        {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\""},
        {"\xE2\xC3\xA9", "\"\xEF\xBF\xBD\xC3\xA9\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xE2\x82\"", "\"\xEF\xBF\xBD\\\"\""},
    };
    for (const Case& c : cases) EXPECT_EQ(hex(jsonString(c.in)), hex(c.out)) << "input: " << hex(c.in);
}

TEST(Text, Utf16ToUtf8Table) {
    struct Case {
        std::string in;
        bool ok;
        std::string out_or_error;  // the UTF-8 text, or a part of the error
    };
    const Case cases[] = {
        {"", true, ""},
        {"\xFF\xFE", true, ""},
        {std::string("\xFF\xFEh\0i\0", 6), true, "hi"},
        {std::string("\xFE\xFF\0h\0i", 6), true, "hi"},
        {std::string("h\0\xE9\0", 4), true, "h\xC3\xA9"},
        {std::string("\x13\x27", 2), true, "\xE2\x9C\x93"},
        // Surrogate pairs in both byte orders.
        {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), true, "\xF0\x9F\x98\x80"},
        {std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6), true, "\xF0\x9F\x98\x80"},
        {std::string("\xFF\xDB\xFF\xDF", 4), true, "\xF4\x8F\xBF\xBF"},
        // Only a leading BOM is one; a later U+FEFF is text.
        {std::string("a\0\xFF\xFE", 4), true, "a\xEF\xBB\xBF"},
        {"\xFF\xFE" "a", false, "odd number of bytes"},
        {"abc", false, "odd number of bytes"},
        {std::string("\x3D\xD8", 2), false, "unpaired surrogate at byte 0"},
        {std::string("a\0\x3D\xD8" "b\0", 6), false, "unpaired surrogate at byte 2"},
        {std::string("\xFF\xFE\x00\xDE", 4), false, "unpaired surrogate at byte 2"},
        {std::string("\x3D\xD8\x3D\xD8\x00\xDE", 6), false, "unpaired surrogate"},
    };
    for (const Case& c : cases) {
        std::string out = "stale", error;
        bool ok = utf16ToUtf8(c.in, out, error);
        EXPECT_EQ(ok, c.ok) << "input: " << hex(c.in);
        if (c.ok)
            EXPECT_EQ(hex(out), hex(c.out_or_error)) << "input: " << hex(c.in);
        else
            EXPECT_NE(error.find(c.out_or_error), std::string::npos) << "input: " << hex(c.in) << " error: " << error;
    }
}

TEST(InstallLogToUtf8, TellsWindowsUtf16LogsFromWines8BitOnes) {
    struct Case {
        std::string in;
        bool ok;
        std::string out_or_error;
    };
    const std::vector<Case> cases = {
        {"", true, ""},
        // A byte-order mark or a NUL byte: UTF-16, as Windows writes the log.
        {std::string("\xFF\xFEo\0k\0", 6), true, "ok"},
        {std::string("\xFE\xFF\0o\0k", 6), true, "ok"},
        {std::string("o\0k\0", 4), true, "ok"},
        {"\xFF\xFE" "A", false, "odd number of bytes"},
        {std::string("ab\0", 3), false, "odd number of bytes"},
        // Neither: 8-bit text, as Wine's msiexec writes it.
        {"=== Logging started ===\r\nMSI (s): done\r\n", true, "=== Logging started ===\r\nMSI (s): done\r\n"},
        {"abc", true, "abc"},
        {"r\xC3\xA9ussie", true, "r\xC3\xA9ussie"},
        {"r\xE9ussie \xFF", true, "r\xC3\xA9ussie \xC3\xBF"},
    };
    for (const Case& c : cases) {
        std::string out = "stale", error;
        try {
            out = installLogToUtf8(c.in);
        } catch (const TextError& e) {
            error = e.message;
        }
        EXPECT_EQ(error.empty(), c.ok) << "input: " << hex(c.in);
        if (c.ok)
            EXPECT_EQ(hex(out), hex(c.out_or_error)) << "input: " << hex(c.in);
        else
            EXPECT_NE(error.find(c.out_or_error), std::string::npos) << "input: " << hex(c.in) << " error: " << error;
    }
}

}  // namespace
}  // namespace dromlin
