#include <windows.h>

#include <cstdio>
#include <thread>

#include "platform/process.h"
#include "platform/signals.h"
#include "platform/win32-text.h"

namespace dromlin {

namespace {

// One argument quoted the way the C runtime splits a command line.
std::wstring quoteArgument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
        else out.append(backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

struct Handle {
    HANDLE h = nullptr;
    ~Handle() {
        if (h) CloseHandle(h);
    }
};

PROCESS_INFORMATION start(const std::vector<std::string>& argv, STARTUPINFOW& si) {
    if (argv.empty()) throw StartError{"[WinError 2] empty command"};
    std::wstring cmdline;
    for (size_t i = 0; i < argv.size(); ++i) cmdline += (i ? L" " : L"") + quoteArgument(widen(argv[i]));
    std::fflush(stdout);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        throw StartError{winErrorText(GetLastError())};
    CloseHandle(pi.hThread);
    return pi;
}

int waitFor(HANDLE process) {
    while (WaitForSingleObject(process, 200) == WAIT_TIMEOUT)
        if (pendingInterrupt()) TerminateProcess(process, 1);
    throwIfInterrupted();
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return static_cast<int>(code);
}

}  // namespace

std::string runCaptured(const std::vector<std::string>& argv) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    Handle out_read, out_write, err_read, err_write;
    if (!CreatePipe(&out_read.h, &out_write.h, &sa, 0) || !CreatePipe(&err_read.h, &err_write.h, &sa, 0))
        throw StartError{winErrorText(GetLastError())};
    SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read.h, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out_write.h;
    si.hStdError = err_write.h;
    PROCESS_INFORMATION pi = start(argv, si);
    Handle process{pi.hProcess};
    CloseHandle(out_write.h);
    out_write.h = nullptr;
    CloseHandle(err_write.h);
    err_write.h = nullptr;
    // Standard error is drained on its own thread so the child never stalls on it.
    std::thread drain([h = err_read.h] {
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
        }
    });
    std::string captured;
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(out_read.h, buf, sizeof buf, &n, nullptr) && n > 0) captured.append(buf, n);
    drain.join();
    waitFor(process.h);
    return captured;
}

int runInherited(const std::vector<std::string>& argv) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = start(argv, si);
    Handle process{pi.hProcess};
    return waitFor(process.h);
}

}  // namespace dromlin
