#include "tests/integration/IntegrationSupport.h"

#include "tests/common/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>

namespace ondabar::integration {

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::optional<std::string>>& env) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        testing::execInChild(argv, env);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    input_ = in[1];
    reader_ = std::thread([this, outFd = out[0], errFd = err[0]] {
        pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
        const auto collect = [this](int index, std::string_view bytes) {
            {
                std::lock_guard lock(mutex_);
                (index == 0 ? out_ : err_).append(bytes);
            }
            changed_.notify_all();
        };
        while (testing::pumpPipes(fds, -1, collect) > 0) {
        }
    });
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        waitForExit(std::chrono::seconds(30));
    }
    if (input_ >= 0)
        close(input_);
    if (reader_.joinable())
        reader_.join();
}

void ChildProcess::writeInput(const std::string& bytes) {
    if (input_ >= 0) [[maybe_unused]]
        const ssize_t n = write(input_, bytes.data(), bytes.size());
}

void ChildProcess::signal(int signalNumber) const {
    if (pid_ > 0 && !status_)
        kill(pid_, signalNumber);
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    if (status_ || pid_ <= 0)
        return status_;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = testing::exitStatusOf(status);
            return status_;
        }
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos; });
}

bool ChildProcess::waitForErrors(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return err_.find(text) != std::string::npos; });
}

std::string ChildProcess::output() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string ChildProcess::errors() const {
    std::lock_guard lock(mutex_);
    return err_;
}

} // namespace ondabar::integration
