#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dromlin {

// A program that could not be started; `error` reads like "[Errno 2] No such file or directory".
struct StartError {
    std::string error;
};

// Runs argv[0] (looked up on PATH when it has no directory part) without a
// shell, captures standard output, drains and discards standard error, and
// waits. The exit status is not looked at. Throws StartError.
std::string runCaptured(const std::vector<std::string>& argv);

// Where a program named without a directory would be started from (the search
// path, as the system looks it up), or nothing.
std::optional<std::string> findProgram(const std::string& name);

// Runs with the console inherited and returns the exit status. Throws StartError.
int runInherited(const std::vector<std::string>& argv);

}  // namespace dromlin
