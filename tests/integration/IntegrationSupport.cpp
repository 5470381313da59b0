#include "tests/integration/IntegrationSupport.h"

#include "tests/common/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>

namespace ondabar::integration {

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::optional<std::string>>& env,
                           std::optional<Terminal> terminal) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2];
    int master = -1, slave = -1;
    if (terminal) {
        winsize size{};
        size.ws_row = static_cast<unsigned short>(terminal->rows);
        size.ws_col = static_cast<unsigned short>(terminal->columns);
        if (openpty(&master, &slave, nullptr, nullptr, &size) != 0)
            return;
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        screen_.emplace(terminal->rows, terminal->columns);
        hasTerminal_ = true;
    } else if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        return;
    }
    if (pipe2(err, O_CLOEXEC) != 0)
        return;
    pid_ = fork();
    if (pid_ == 0) {
        if (terminal) {
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, STDIN_FILENO);
            dup2(slave, STDOUT_FILENO);
            dup2(terminal->stderrToo ? slave : err[1], STDERR_FILENO);
        } else {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
        }
        testing::execInChild(argv, env);
    }
    close(err[1]);
    int outFd = -1;
    if (terminal) {
        close(slave);
        input_ = dup(master); // the reader closes `master` when the terminal ends
        fcntl(input_, F_SETFD, FD_CLOEXEC);
        outFd = master;
    } else {
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        outFd = out[0];
    }
    reader_ = std::thread([this, outFd, errFd = err[0]] {
        pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
        const auto collect = [this](int index, std::string_view bytes) {
            {
                std::lock_guard lock(mutex_);
                (index == 0 ? out_ : err_).append(bytes);
                if (index == 0 && screen_)
                    screen_->feed(bytes);
            }
            changed_.notify_all();
        };
        while (testing::pumpPipes(fds, -1, collect) > 0) {
        }
        {
            std::lock_guard lock(mutex_);
            drained_ = true;
        }
        changed_.notify_all();
    });
}

std::string ChildProcess::terminalScreen() const {
    std::lock_guard lock(mutex_);
    return screen_ ? screen_->text() : std::string();
}

std::vector<std::string> ChildProcess::terminalScrollback() const {
    std::lock_guard lock(mutex_);
    return screen_ ? screen_->scrollback() : std::vector<std::string>();
}

std::vector<std::string> ChildProcess::terminalTitles() const {
    std::lock_guard lock(mutex_);
    return screen_ ? screen_->titles() : std::vector<std::string>();
}

ChildProcess::~ChildProcess() {
    // The kill precedes the join because the reader loops until pumpPipes stops returning a
    // positive count.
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
    // A reaped child's pid can be reused by another process, so a stored status blocks the signal.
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
            // What it wrote before it ended is read to the end of its pipes before the exit is
            // told (unless a process it left behind holds them open).
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, std::chrono::seconds(10), [&] { return drained_; });
            return status_;
        }
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The search covers all stdout so far, so text printed before the call matches at once.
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
