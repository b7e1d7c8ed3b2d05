/* A stand-in for msiexec.exe: writes a short log (8-bit text, as Wine's
 * msiexec does) to the path after /log and ends with the exit status written
 * in msiexec.status next to itself (0 when there is none). */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

int wmain(int argc, wchar_t** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (_wcsicmp(argv[i], L"/log") != 0) continue;
        FILE* log = _wfopen(argv[i + 1], L"wb");
        if (log) {
            fputs("=== Logging started: stand-in msiexec ===\r\nMSI (s): Product: Boot Camp stand-in\r\n", log);
            fclose(log);
        }
    }
    wchar_t path[MAX_PATH + 16];
    GetModuleFileNameW(NULL, path, MAX_PATH);
    wchar_t* slash = wcsrchr(path, L'\\');
    wcscpy(slash ? slash + 1 : path, L"msiexec.status");
    FILE* in = _wfopen(path, L"rb");
    int status = 0;
    if (in) {
        if (fscanf(in, "%d", &status) != 1) status = 0;
        fclose(in);
    }
    return status;
}
