// Runs a command and writes its wall time, its CPU times, its own peak RSS, the
// bytes it wrote (where /proc/PID/io has them) and its exit status to a file,
// one "name value" pair a line.
// Usage: bench_measure RESULT_FILE COMMAND [ARG...]
//
// A child's ru_maxrss includes the memory of the process it was forked from, up
// to its exec; started from a large parent (Python), a small program would
// report the parent's size. This launcher is small, so the figure is the
// command's own.
//
// The written bytes are read from the exited child before it is reaped:
// "wchar" is what it passed to write calls, "write_bytes" what it sent towards
// the disk (in whole pages, including pages later discarded).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// The "wchar" and "write_bytes" lines of /proc/PID/io, or nothing.
std::string writtenBytes(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/io";
    FILE* in = std::fopen(path.c_str(), "r");
    if (!in) return "";
    std::string kept;
    char line[128];
    while (std::fgets(line, sizeof line, in)) {
        if (std::strncmp(line, "wchar:", 6) == 0 || std::strncmp(line, "write_bytes:", 12) == 0) {
            *std::strchr(line, ':') = ' ';
            kept += line;
        }
    }
    std::fclose(in);
    return kept;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s RESULT_FILE COMMAND [ARG...]\n", argv[0]);
        return 2;
    }
    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 2;
    }
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        std::perror(argv[2]);
        _exit(127);
    }
    siginfo_t exited{};
    bool peeked = waitid(P_PID, static_cast<id_t>(pid), &exited, WEXITED | WNOWAIT) == 0;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    std::string written = peeked ? writtenBytes(pid) : "";
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) < 0) {
        std::perror("wait4");
        return 2;
    }
    if (!peeked) clock_gettime(CLOCK_MONOTONIC, &t1);
    double seconds = static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    FILE* out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror(argv[1]);
        return 2;
    }
    auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
    std::fprintf(out, "seconds %.6f\nuser_seconds %.6f\nsys_seconds %.6f\nmaxrss_kib %ld\nstatus %d\n", seconds,
                 secs(usage.ru_utime), secs(usage.ru_stime), usage.ru_maxrss, code);
    std::fputs(written.c_str(), out);
    std::fclose(out);
    return code;
}
