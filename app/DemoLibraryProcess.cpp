/*
 * Forks a child to make the demo library and carries its short answer back through a pipe. The
 * parent reads until the child's end closes, then reaps the child and judges its exit status and
 * answer together. If the pipe or the fork fails, the calling process makes the library itself.
 */
#include "app/DemoLibraryProcess.h"

#include "platform/Log.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ondabar {

namespace {

// One write() may take only part of the bytes, so the loop goes on from `done`; a call interrupted
// by a signal is repeated.
void writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

std::string readAll(int fd) {
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
}

} // namespace

std::optional<std::filesystem::path> ensureDemoLibraryInChild(const std::filesystem::path& cacheFolder,
                                                              const station::DemoOptions& options,
                                                              std::string* error) {
    std::string ignored;
    std::string& message = error ? *error : ignored;
    int answer[2];
    if (::pipe2(answer, O_CLOEXEC) != 0) {
        logf("Demo library: no pipe for a child process (%@); making it in this process",
             std::strerror(errno));
        return station::ensureDemoLibrary(cacheFolder, options, error);
    }
    const pid_t child = ::fork();
    if (child < 0) {
        logf("Demo library: no child process (%@); making it in this process", std::strerror(errno));
        ::close(answer[0]);
        ::close(answer[1]);
        return station::ensureDemoLibrary(cacheFolder, options, error);
    }
    if (child == 0) {
        // The child answers with "ok PATH" or "error TEXT" and leaves without running the
        // parent's exit handlers or static destructors.
        ::close(answer[0]);
        // The child works on a copy of the parent's memory, so text put in the caller's string
        // would never reach the parent. It has to travel through the pipe.
        std::string childError;
        const auto folder = station::ensureDemoLibrary(cacheFolder, options, &childError);
        writeAll(answer[1], folder ? "ok " + folder->string() : "error " + childError);
        ::_exit(folder ? 0 : 1);
    }
    ::close(answer[1]);
    // Works only because the parent's own write end is closed; otherwise end of file would never
    // come. Reading comes before waitpid(), since a child blocked on a full pipe could not exit.
    const std::string reply = readAll(answer[0]);
    ::close(answer[0]);
    // Zero reads as a normal exit with status 0, so if waitpid() fails for a reason other than
    // EINTR, the reply alone decides.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        message = "the process making it ended on signal " + std::to_string(WTERMSIG(status));
        return std::nullopt;
    }
    // Exit status and prefix must agree; "ok /a/demo" then yields "/a/demo".
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && reply.starts_with("ok ")) {
        return std::filesystem::path(reply.substr(3));
    }
    message = reply.starts_with("error ") ? reply.substr(6) : "the process making it failed";
    return std::nullopt;
}

} // namespace ondabar
