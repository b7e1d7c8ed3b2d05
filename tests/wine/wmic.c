/* A stand-in for wmic.exe: writes the bytes of wmic.out, next to itself, to
 * standard output unchanged, and appends its command line (UTF-8, one line)
 * to wmic.calls there. */
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

static void beside_me(wchar_t* path, const wchar_t* name) {
    GetModuleFileNameW(NULL, path, MAX_PATH);
    wchar_t* slash = wcsrchr(path, L'\\');
    wcscpy(slash ? slash + 1 : path, name);
}

int wmain(void) {
    wchar_t path[MAX_PATH + 16];
    beside_me(path, L"wmic.calls");
    FILE* calls = _wfopen(path, L"ab");
    if (calls) {
        char line[32768];
        int n = WideCharToMultiByte(CP_UTF8, 0, GetCommandLineW(), -1, line, sizeof line, NULL, NULL);
        if (n > 0) fprintf(calls, "%s\n", line);
        fclose(calls);
    }
    beside_me(path, L"wmic.out");
    FILE* in = _wfopen(path, L"rb");
    if (!in) return 1;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
        DWORD written;
        WriteFile(out, buf, (DWORD)n, &written, NULL);
    }
    fclose(in);
    return 0;
}
