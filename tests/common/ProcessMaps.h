#pragma once

// What a process has mapped, read from /proc: for tests that check which shared libraries a
// program loads, and when.

#include <fstream>
#include <iterator>
#include <string>
#include <sys/types.h>

namespace ondabar::testing {

// The text of /proc/PID/maps (this process's own when `pid` is 0); empty when it cannot be read.
inline std::string processMaps(pid_t pid = 0) {
    std::ifstream file(pid == 0 ? std::string("/proc/self/maps") : "/proc/" + std::to_string(pid) + "/maps");
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Whether this process has a file whose path contains `library` mapped.
inline bool mapped(const char* library) {
    return processMaps().find(library) != std::string::npos;
}

} // namespace ondabar::testing
