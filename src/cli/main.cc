#include "cli/run.h"
#include "platform/system.h"

#ifdef _WIN32
// The command line arrives in UTF-16; inside, every string is UTF-8.
int wmain(int argc, wchar_t** argv) {
    dromlin::prepareStandardStreams();
    return dromlin::runDromlin(dromlin::argumentsFromUtf16(argc, argv), dromlin::hostSystem());
}
#else
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return dromlin::runDromlin(args, dromlin::hostSystem());
}
#endif
