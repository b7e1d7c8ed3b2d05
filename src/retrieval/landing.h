#pragma once

#include <string>

namespace dromlin {

// The landing directory (OUTPUT/BootCamp-<product ID>), made afresh for each
// run. An earlier one is renamed beside itself while its replacement is made,
// and put back on every way out until `replacementComplete`.
struct LandingFolder {
    explicit LandingFolder(const std::string& output_dir, const std::string& name);  // throws FsError
    ~LandingFolder();
    LandingFolder(const LandingFolder&) = delete;
    LandingFolder& operator=(const LandingFolder&) = delete;
    // The new folder is whole: the earlier one goes for good.
    void replacementComplete();  // throws FsError

    std::string path;
    std::string aside;  // "" when there was none, or it could not be moved aside

  private:
    void putBack();
};

}  // namespace dromlin
