#include <windows.h>

#include <cstdio>
#include <thread>

#include "platform/process.h"
#include "platform/signals.h"
#include "platform/win32-text.h"

namespace dromlin {

namespace {

// One argument quoted the way the C runtime splits a command line. Characters
// that mean something to cmd are quoted too, where the C runtime reads the
// same argument: a path from the catalog that cmd passes on must not become
// a second command.
std::wstring quoteArgument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"&|<>^()%!,;=") == std::wstring::npos) return arg;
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
    Handle() = default;
    Handle(Handle&& o) noexcept : h(o.h) { o.h = nullptr; }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h) CloseHandle(h);
    }
};

// A child and whatever it starts (cmd starts msiexec) sit in one job, so an
// interrupted run can stop them all; closing the job's last handle does too.
struct Child {
    Handle process;
    Handle job;
};

Child start(const std::vector<std::string>& argv, STARTUPINFOW& si) {
    if (argv.empty()) throw StartError{"[WinError 2] empty command"};
    std::wstring cmdline;
    for (size_t i = 0; i < argv.size(); ++i) cmdline += (i ? L" " : L"") + quoteArgument(widen(argv[i]));
    std::fflush(stdout);
    Child child;
    child.job.h = CreateJobObjectW(nullptr, nullptr);
    if (child.job.h) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(child.job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &si,
                        &pi))
        throw StartError{winErrorText(GetLastError())};
    child.process.h = pi.hProcess;
    // Without a job (none to be had, or nested where that is refused) the child alone is stopped.
    if (child.job.h && !AssignProcessToJobObject(child.job.h, pi.hProcess)) {
        CloseHandle(child.job.h);
        child.job.h = nullptr;
    }
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    return child;
}

// On an interrupt the child (and its own children) are stopped first, and
// waited for, so the caller's clean-up finds no file still in use.
int waitFor(Child& child) {
    while (WaitForSingleObject(child.process.h, 200) == WAIT_TIMEOUT) {
        if (!pendingInterrupt()) continue;
        if (child.job.h) TerminateJobObject(child.job.h, 1);
        else TerminateProcess(child.process.h, 1);
        WaitForSingleObject(child.process.h, 5000);
        break;
    }
    throwIfInterrupted();
    DWORD code = 0;
    GetExitCodeProcess(child.process.h, &code);
    return static_cast<int>(code);
}

}  // namespace

int runCaptured(const std::vector<std::string>& argv, std::string& captured) {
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
    Child child = start(argv, si);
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
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(out_read.h, buf, sizeof buf, &n, nullptr) && n > 0) captured.append(buf, n);
    drain.join();
    return waitFor(child);
}

int runInherited(const std::vector<std::string>& argv) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    Child child = start(argv, si);
    return waitFor(child);
}

std::optional<std::string> findProgram(const std::string& name) {
    wchar_t found[MAX_PATH + 1];
    DWORD n = SearchPathW(nullptr, widen(name).c_str(), L".exe", MAX_PATH + 1, found, nullptr);
    if (n == 0 || n > MAX_PATH) return std::nullopt;
    return narrow(std::wstring(found, n));
}

std::string programNotFoundText() { return winErrorText(ERROR_FILE_NOT_FOUND); }

}  // namespace dromlin
