#pragma once

// Child processes for tests: starting a program (with its stderr in a log file, or its output
// collected), reading a child's stdout and stderr pipes, and ending a child by its PID (a first
// signal, then SIGKILL when it outlives a grace period). Nothing here ends a process by name.

#include "tests/common/BuildPaths.h"
#include "tests/common/Loopback.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ondabar::testing {

// Environment changes for a child: a value to set, or std::nullopt to remove the variable.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// In a child after fork: applies `env`, runs `argv` (found on PATH) and, when that fails, says why
// on stderr and exits with 127. The program starts with no signal blocked, whatever the parent
// blocks for its own sigwait, so that the signals that end it reach it.
[[noreturn]] inline void execInChild(const std::vector<std::string>& argv,
                                     const EnvironmentChanges& env = {}) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const auto& [key, value] : env) {
        if (value)
            setenv(key.c_str(), value->c_str(), 1);
        else
            unsetenv(key.c_str());
    }
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (!argv.empty())
        execvp(args[0], args.data());
    const std::string line = "cannot run " + (argv.empty() ? std::string("(nothing)") : argv[0]) + ": " +
                             std::strerror(errno) + "\n";
    [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, line.data(), line.size());
    _exit(127);
}

// A wait status as one number: the exit code, or 128 + the signal that ended the process.
inline int exitStatusOf(int waitStatus) {
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

// Starts `argv` with stdin and stdout on /dev/null and stderr written to `logPath` (truncated),
// so that a failure to start reads in the log. The PID, or -1 when fork failed.
inline pid_t spawnWithLog(const std::vector<std::string>& argv, const std::string& logPath) {
    const pid_t pid = fork();
    if (pid != 0)
        return pid < 0 ? -1 : pid;
    const int devNull = open("/dev/null", O_RDWR);
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(devNull, STDIN_FILENO);
    dup2(devNull, STDOUT_FILENO);
    dup2(log >= 0 ? log : devNull, STDERR_FILENO);
    execInChild(argv);
}

// Ends the child `pid` started: sends `signal`, waits up to `grace` for it to exit, then sends
// SIGKILL and waits for it. Does nothing for pid <= 0; `pid` is -1 afterwards. The exit status
// (see exitStatusOf), or empty when the process had already been reaped elsewhere.
inline std::optional<int> endProcess(pid_t& pid, int signal = SIGTERM,
                                     std::chrono::milliseconds grace = std::chrono::seconds(3)) {
    if (pid <= 0)
        return std::nullopt;
    kill(pid, signal);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            done = waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
    return done > 0 ? std::optional<int>(exitStatusOf(status)) : std::nullopt;
}

// One round of reading a child's stdout (index 0) and stderr (index 1): waits up to `timeoutMs`
// (-1: without end) for either pipe, hands what it read to `sink`, and closes a pipe that has
// ended (its fd becomes -1). Returns how many pipes are still open. A failed poll (other than an
// interruption) closes both, so a caller's loop always ends.
inline int pumpPipes(pollfd (&fds)[2], int timeoutMs,
                     const std::function<void(int, std::string_view)>& sink) {
    const auto stillOpen = [&] { return (fds[0].fd >= 0) + (fds[1].fd >= 0); };
    const int ready = poll(fds, 2, timeoutMs);
    if (ready < 0 && errno != EINTR) {
        for (auto& fd : fds)
            if (fd.fd >= 0) {
                close(fd.fd);
                fd.fd = -1;
            }
    }
    if (ready <= 0)
        return stillOpen();
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char buffer[65536];
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
            close(fds[i].fd);
            fds[i].fd = -1;
        } else {
            sink(i, std::string_view(buffer, static_cast<size_t>(n)));
        }
    }
    return stillOpen();
}

// Waits until the child `pid` accepts TCP connections on 127.0.0.1:port. False when it exits
// first (a bad config, a taken port: `pid` becomes -1, its exit status in `exitStatus` when
// given) or when `timeout` passes (it still runs).
inline bool waitUntilListening(pid_t& pid, uint16_t port, std::chrono::milliseconds timeout,
                               int* exitStatus = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            if (exitStatus)
                *exitStatus = exitStatusOf(status);
            return false;
        }
        if (loopbackPortAnswers(port))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct ProcessResult {
    int exitStatus = -1; // exit code, or 128 + signal number
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs a program with arguments and extra environment variables, collecting its output. When it
// outlives `timeout` it gets SIGTERM, and SIGKILL if it is still running five seconds later. With
// `isDone`, asked after each read, it gets SIGTERM as soon as what it wrote satisfies it (for a
// program that would run on, a player of an endless stream): that is no time-out.
inline ProcessResult runProcess(const std::vector<std::string>& argv,
                                const std::map<std::string, std::string>& env = {},
                                std::chrono::milliseconds timeout = std::chrono::seconds(120),
                                const std::function<bool(const ProcessResult&)>& isDone = {}) {
    constexpr auto kTermGrace = std::chrono::seconds(5);
    ProcessResult result;
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        return result;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return result;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        const int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, STDIN_FILENO);
        execInChild(argv, EnvironmentChanges(env.begin(), env.end()));
    }
    close(outPipe[1]);
    close(errPipe[1]);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    if (pid < 0) {
        close(fds[0].fd);
        close(fds[1].fd);
        return result;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool terminated = false;
    const auto collect = [&](int index, std::string_view bytes) {
        (index == 0 ? result.out : result.err).append(bytes);
    };
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            if (terminated) {
                kill(pid, SIGKILL);
                break;
            }
            kill(pid, SIGTERM);
            terminated = true;
            result.timedOut = true;
            deadline = std::chrono::steady_clock::now() + kTermGrace;
            continue;
        }
        if (pumpPipes(fds, static_cast<int>(std::min<long long>(left.count(), 1000)), collect) == 0)
            break;
        if (!terminated && isDone && isDone(result)) {
            kill(pid, SIGTERM);
            terminated = true;
            deadline = std::chrono::steady_clock::now() + kTermGrace;
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitStatus = exitStatusOf(status);
    return result;
}

} // namespace ondabar::testing
