// Inputs the fuzzers once crashed on (tests/fuzz/regressions), replayed in
// every build so a regression shows up without clang or a fuzzing run.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "catalog/catalog.h"
#include "console/console.h"
#include "model/model.h"

namespace dromlin {
namespace {

std::string readRegression(const std::string& name) {
    std::ifstream in(std::string(DROMLIN_TEST_DATA) + "/../fuzz/regressions/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Regression {
    const char* file;
    const char* message_fragment;  // of the fatal message the input must end with
};

void PrintTo(const Regression& r, std::ostream* os) { *os << r.file; }

class CatalogRegression : public ::testing::TestWithParam<Regression> {};
class InventoryRegression : public ::testing::TestWithParam<Regression> {};

TEST_P(CatalogRegression, EndsWithAFatalMessage) {
    std::string bytes = readRegression(GetParam().file);
    ASSERT_FALSE(bytes.empty()) << "missing regression input";
    try {
        bootCampProducts(bytes);
        FAIL() << "accepted";
    } catch (const FatalError& e) {
        EXPECT_NE(e.message.find(GetParam().message_fragment), std::string::npos) << e.message;
        EXPECT_EQ(e.exit_status, 1);
    }
}

TEST_P(InventoryRegression, EndsWithAFatalMessage) {
    std::string bytes = readRegression(GetParam().file);
    ASSERT_FALSE(bytes.empty()) << "missing regression input";
    try {
        modelFromSystemProfiler(bytes);
        FAIL() << "accepted";
    } catch (const FatalError& e) {
        EXPECT_NE(e.message.find(GetParam().message_fragment), std::string::npos) << e.message;
    }
}

// Binary dictionary keys holding U+0000 made libplist's key getter abort the process.
INSTANTIATE_TEST_SUITE_P(Fuzz, CatalogRegression,
                         ::testing::Values(Regression{"catalog/key_with_utf16_nul.bin", "NUL character"}));
INSTANTIATE_TEST_SUITE_P(Fuzz, InventoryRegression,
                         ::testing::Values(Regression{"inventory/key_with_ascii_nul.bin", "NUL character"}));

}  // namespace
}  // namespace dromlin
