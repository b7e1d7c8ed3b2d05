#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/process.h"
#include "platform/system.h"
#include "platform/signals.h"

extern char** environ;

namespace dromlin {

namespace {

std::string errnoText(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        if (pipe(fd) != 0) throw StartError{errnoText(errno)};
    }
    ~Pipe() {
        closeEnd(0);
        closeEnd(1);
    }
    void closeEnd(int i) {
        if (fd[i] >= 0) close(fd[i]);
        fd[i] = -1;
    }
};

pid_t spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions) {
    if (argv.empty()) throw StartError{"[Errno 2] empty command"};
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Our own messages must reach the console before anything the child prints.
    std::fflush(stdout);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], actions, nullptr, args.data(), environ);
    if (rc != 0) throw StartError{errnoText(rc)};
    return pid;
}

// Waits for the child; on an interrupt it is stopped first, then the run unwinds.
// A child started after the interrupt (a clean-up on the way out) is let finish.
int waitFor(pid_t pid, bool interrupted_before) {
    HeldSignals held;
    bool stopping = interrupted_before;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            throwIfInterrupted();
            if (WIFEXITED(st)) return WEXITSTATUS(st);
            if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
            return -1;
        }
        if (r < 0 && errno != EINTR) return -1;
        if (pendingInterrupt() && !stopping) {
            kill(pid, SIGTERM);
            stopping = true;
        }
        // Woken by SIGCHLD or an interrupt; the bound covers a signal that another thread took.
        sleepUntilSignal(held, 1000);
    }
}

// Reads what is ready on the child's two streams; standard output is kept.
void drain(const pollfd (&fds)[2], Pipe& out, Pipe& err, std::string& captured) {
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
            if (i == 0) captured.append(buf, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            (i == 0 ? out : err).closeEnd(0);
        }
    }
}

}  // namespace

int runCaptured(const std::vector<std::string>& argv, std::string& captured) {
    Pipe out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
    posix_spawn_file_actions_addclose(&actions, out.fd[0]);
    posix_spawn_file_actions_addclose(&actions, err.fd[0]);
    pid_t pid;
    bool interrupted_before = pendingInterrupt() != 0;
    try {
        pid = spawn(argv, &actions);
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        throw;
    }
    posix_spawn_file_actions_destroy(&actions);
    out.closeEnd(1);
    err.closeEnd(1);
    // Both streams drained together, so a child that writes much to either cannot stall.
    {
        HeldSignals held;
        bool stopping = interrupted_before;
        while (out.fd[0] >= 0 || err.fd[0] >= 0) {
            if (pendingInterrupt() && !stopping) {
                kill(pid, SIGTERM);
                stopping = true;
            }
            pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
            timespec bound{1, 0};  // a signal that another thread took does not wake this one
            int n = ppoll(fds, 2, &bound, &held.open);
            if (n < 0 && errno != EINTR) break;
            if (n <= 0) continue;
            drain(fds, out, err, captured);
        }
    }
    return waitFor(pid, interrupted_before);
}

int runInherited(const std::vector<std::string>& argv) {
    bool interrupted_before = pendingInterrupt() != 0;
    return waitFor(spawn(argv, nullptr), interrupted_before);
}

std::string programNotFoundText() { return errnoText(ENOENT); }

std::optional<std::string> findProgram(const std::string& name) {
    // As posix_spawnp looks: every directory of PATH, an empty one meaning the current directory.
    std::string path = getEnv("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    for (size_t start = 0;;) {
        size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos) return std::nullopt;
        start = end + 1;
    }
}

}  // namespace dromlin
