// Preloaded into a run (LD_PRELOAD), stands in for a crash at one moment:
// the process is killed with SIGKILL right after the first successful rename
// whose target path holds $DROMLIN_KILL_AFTER_RENAME_TO.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" int rename(const char* from, const char* to) {
    using Rename = int (*)(const char*, const char*);
    static Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
    int rc = real(from, to);
    const char* wanted = std::getenv("DROMLIN_KILL_AFTER_RENAME_TO");
    if (rc == 0 && wanted && *wanted && std::strstr(to, wanted)) kill(getpid(), SIGKILL);
    return rc;
}
