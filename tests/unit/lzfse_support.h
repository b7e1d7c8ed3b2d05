#pragma once

// LZFSE streams for the tests, written by hand: blocks of each kind around
// the bytes or code given.
#include <cstdint>
#include <string>

namespace dromlin::testing_support {

inline void putLe(std::string& s, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i));
}

inline std::string storedBlock(const std::string& bytes) {
    std::string s = "bvx-";
    putLe(s, bytes.size(), 4);
    return s + bytes;
}

inline std::string lzvnBlock(const std::string& code, size_t produces) {
    std::string s = "bvxn";
    putLe(s, produces, 4);
    putLe(s, code.size(), 4);
    return s + code;
}

const std::string LZFSE_END = "bvx$";
const std::string LZVN_END("\x06\0\0\0\0\0\0\0", 8);

// LZVN code that makes `bytes`: literal instructions only.
inline std::string lzvnLiterals(const std::string& bytes) {
    std::string code;
    for (size_t at = 0; at < bytes.size(); at += 271) {
        std::string run = bytes.substr(at, 271);
        if (run.size() >= 16) code += std::string{'\xE0', static_cast<char>(run.size() - 16)};
        else code += static_cast<char>(0xE0 | run.size());
        code += run;
    }
    return code + LZVN_END;
}

}  // namespace dromlin::testing_support
