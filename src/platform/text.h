#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace dromlin {

// Decodes UTF-8, dropping every byte sequence that is not valid UTF-8.
std::string dropInvalidUtf8(const std::string& bytes);

bool isValidUtf8(std::string_view bytes);

// UTF-16 (byte order from a BOM, little-endian without one) to UTF-8.
// Returns false with a description on odd length or unpaired surrogates.
bool utf16ToUtf8(const std::string& bytes, std::string& out, std::string& error);

// Text that cannot be made UTF-8; the message describes why.
struct TextError : Error {
    explicit TextError(std::string message) : Error(std::move(message), "text") {}
};

// An installer's log as text: UTF-16 as above when it starts with a BOM or
// holds a NUL byte (Windows' msiexec), otherwise 8-bit text (Wine's msiexec),
// taken as UTF-8 when it is valid UTF-8 and as Latin-1 when not. Throws TextError.
std::string installLogToUtf8(const std::string& bytes);

// `text` as a JSON string literal, quotes included: quotation marks, backslashes
// and control characters escaped, each ill-formed UTF-8 sequence (its longest
// start of a valid one, or one byte) replaced with U+FFFD.
std::string jsonString(std::string_view text);

// The words joined with `sep` between them.
// A whole number written in decimal digits only, nine at the most (far past
// any value asked for, and within an int); nothing for any other text.
std::optional<int> decimalNumber(const std::string& text);

// `text` with A-Z as a-z, and every other byte as it is.
std::string lowerAscii(std::string text);

std::string joinWords(const std::vector<std::string>& words, const std::string& sep = " ");

}  // namespace dromlin
