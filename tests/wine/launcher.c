/* Starts a program with an environment the Unix side cannot give it: under
 * Wine, TMP, TEMP and ProgramFiles come from the prefix, not from the Unix
 * environment, and cannot be removed or emptied from there.
 *
 *   launcher.exe [--set NAME=VALUE | --unset NAME | --prepend NAME=VALUE]... -- PROGRAM [ARG]...
 *
 * --prepend puts VALUE and ';' before the variable's value. The program's
 * exit status is the launcher's; 125 when it could not be started. */
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

/* One argument quoted the way the C runtime splits a command line. */
static void append_quoted(wchar_t* out, size_t cap, const wchar_t* arg) {
    size_t n = wcslen(out);
    if (*arg && !wcspbrk(arg, L" \t\n\v\"")) {
        _snwprintf(out + n, cap - n, L"%ls", arg);
        return;
    }
    out[n++] = L'"';
    for (const wchar_t* p = arg;; ++p) {
        size_t backslashes = 0;
        while (*p == L'\\') {
            ++p;
            ++backslashes;
        }
        if (!*p) {
            for (size_t i = 0; i < backslashes * 2; ++i) out[n++] = L'\\';
            break;
        }
        if (*p == L'"')
            for (size_t i = 0; i < backslashes * 2 + 1; ++i) out[n++] = L'\\';
        else
            for (size_t i = 0; i < backslashes; ++i) out[n++] = L'\\';
        out[n++] = *p;
    }
    out[n++] = L'"';
    out[n] = 0;
}

int wmain(int argc, wchar_t** argv) {
    int i = 1;
    for (; i < argc && wcscmp(argv[i], L"--") != 0; i += 2) {
        if (i + 1 >= argc) return 125;
        wchar_t* value = wcschr(argv[i + 1], L'=');
        if (wcscmp(argv[i], L"--unset") == 0) {
            SetEnvironmentVariableW(argv[i + 1], NULL);
            continue;
        }
        if (!value) return 125;
        *value++ = 0;
        if (wcscmp(argv[i], L"--set") == 0) {
            SetEnvironmentVariableW(argv[i + 1], value);
        } else if (wcscmp(argv[i], L"--prepend") == 0) {
            static wchar_t old[32768], joined[65536];
            DWORD n = GetEnvironmentVariableW(argv[i + 1], old, 32768);
            _snwprintf(joined, 65536, n ? L"%ls;%ls" : L"%ls", value, old);
            SetEnvironmentVariableW(argv[i + 1], joined);
        } else {
            return 125;
        }
    }
    if (++i >= argc) return 125;
    static wchar_t cmdline[65536];
    for (int k = i; k < argc; ++k) {
        if (k > i) wcscat(cmdline, L" ");
        append_quoted(cmdline, 65536, argv[k]);
    }
    /* No SetConsoleCtrlHandler(NULL, TRUE) here: children inherit that, and would ignore Ctrl-C. */
    STARTUPINFOW si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi;
    if (!CreateProcessW(NULL, cmdline, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) {
        fwprintf(stderr, L"launcher: cannot start %ls: error %lu\n", argv[i], GetLastError());
        return 125;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 125;
    GetExitCodeProcess(pi.hProcess, &code);
    return (int)code;
}
