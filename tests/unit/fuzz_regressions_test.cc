// Inputs the fuzzers once crashed on (tests/fuzz/regressions/NAME), replayed
// in every build, through the same entry points as the harness NAME, so a
// regression shows up without clang or a fuzzing run. A fatal message is a
// fine outcome for hostile bytes; an abort, a sanitizer report or any other
// exception is not.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "catalog/catalog.h"
#include "model/model.h"

namespace dromlin {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs `entry` on every input of regressions/`name`, which may end with an
// `Error` that says why; returns how many inputs there were.
template <typename Error>
int replay(const std::string& name, const std::function<void(const std::string&)>& entry) {
    fs::path dir = fs::path(DROMLIN_TEST_DATA) / ".." / "fuzz" / "regressions" / name;
    int inputs = 0;
    for (const fs::directory_entry& file : fs::directory_iterator(dir)) {
        ++inputs;
        SCOPED_TRACE(file.path().string());
        try {
            entry(readFile(file.path()));
        } catch (const Error& e) {
            EXPECT_FALSE(e.message.empty());
        }
    }
    return inputs;
}

TEST(FuzzRegressions, CatalogInputsEndCleanly) {
    // Dictionary keys holding U+0000 once made the property-list library abort.
    EXPECT_GT(replay<CatalogError>("catalog", [](const std::string& bytes) { bootCampProducts(bytes); }), 0);
}

TEST(FuzzRegressions, InventoryInputsEndCleanly) {
    EXPECT_GT(replay<ModelError>("inventory",
                     [](const std::string& bytes) {
                         try {
                             modelFromWmicXml(bytes);
                         } catch (const ModelError&) {
                         }
                         modelFromSystemProfiler(bytes);
                     }),
              0);
}

}  // namespace
}  // namespace dromlin
