// dromlin as it would run on another system: the system's names and the
// macOS tool paths come from the environment, so the Windows and macOS paths
// can be exercised here with stand-in programs.
#include <cstdlib>

#include "cli/run.h"

namespace {

void overrideFrom(const char* name, std::string& field) {
    if (const char* v = std::getenv(name)) field = v;
}

}  // namespace

int main(int argc, char** argv) {
    dromlin::HostSystem sys = dromlin::hostSystem();
    if (const char* name = std::getenv("DROMLIN_TEST_OS")) sys.system = dromlin::systemNamed(name);
    overrideFrom("DROMLIN_TEST_MACHINE", sys.machine);
    overrideFrom("DROMLIN_TEST_PKGUTIL", sys.pkgutil);
    overrideFrom("DROMLIN_TEST_TAR", sys.tar);
    overrideFrom("DROMLIN_TEST_HDIUTIL", sys.hdiutil);
    overrideFrom("DROMLIN_TEST_DITTO", sys.ditto);
    std::vector<std::string> args(argv + 1, argv + argc);
    return dromlin::runDromlin(args, sys);
}
