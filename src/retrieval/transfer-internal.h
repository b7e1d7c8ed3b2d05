#pragma once

// The transfer's pieces that its unit tests look at; for transfer.cc and the tests only.

#include <cstdint>
#include <string>
#include <vector>

namespace dromlin {

// The text of one progress report, as written to the error stream.
std::vector<std::string> progressWrites(int64_t blocknum, int64_t blocksize, int64_t totalsize);
void reporthook(int64_t blocknum, int64_t blocksize, int64_t totalsize);

}  // namespace dromlin
