#include "recording/RecordingWriter.h"

#include "recording/RecordingNames.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ondabar::recording {

namespace {

std::string reasonOf(int error) {
    return std::strerror(error);
}

// A message for a failed file operation, in words a user can act on.
std::string failureMessage(int error, const std::filesystem::path& folder) {
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        return "the disk holding " + folder.string() + " is full";
    case EFBIG:
        return "the recording became larger than a file may be in " + folder.string();
    case EACCES:
    case EPERM:
    case EROFS:
        return "the folder " + folder.string() + " cannot be written (" + reasonOf(error) + ")";
    default:
        return "writing to " + folder.string() + " failed (" + reasonOf(error) + ")";
    }
}

bool writeAll(int fd, const uint8_t* data, size_t size, int* error) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = n < 0 ? errno : ENOSPC;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Renames `from` to `to` unless `to` exists; errno EEXIST when it does.
bool renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without RENAME_NOREPLACE: a hard link fails on an existing name as well.
    if (::link(from.c_str(), to.c_str()) != 0)
        return false;
    ::unlink(from.c_str());
    return true;
}

} // namespace

std::unique_ptr<RecordingWriter> RecordingWriter::start(const std::filesystem::path& folder, Events events,
                                                        size_t maxQueuedBytes, std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder, ec)) {
        if (error)
            *error = "the folder " + folder.string() + " cannot be made (" +
                     (ec ? ec.message() : std::string("it is not a folder")) + ")";
        return nullptr;
    }
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        if (error)
            *error = failureMessage(errno, folder);
        return nullptr;
    }
    std::unique_ptr<RecordingWriter> writer(new RecordingWriter(folder, std::move(events), maxQueuedBytes));
    writer->thread_ = std::thread([raw = writer.get()] { raw->run(); });
    return writer;
}

RecordingWriter::RecordingWriter(std::filesystem::path folder, Events events, size_t maxQueuedBytes)
    : folder_(std::move(folder))
    , events_(std::move(events))
    , maxQueuedBytes_(maxQueuedBytes) {}

RecordingWriter::~RecordingWriter() {
    finishAndWait();
}

void RecordingWriter::finishAndWait() {
    finish();
    if (thread_.joinable())
        thread_.join();
}

bool RecordingWriter::push(Command command) {
    if (failed_.load())
        return false;
    {
        std::lock_guard lock(mutex_);
        if (finishQueued_)
            return false;
        if (command.kind == Command::Kind::Write) {
            if (queuedBytes_ + command.bytes.size() > maxQueuedBytes_) {
                // The disk is slower than the stream: the recording fails rather than making the
                // reader wait or leaving a gap in a file that would look whole.
                failed_.store(true);
                Command failure{Command::Kind::Fail, {}, {}, {}, true, {}, {}};
                failure.message = "the disk holding " + folder_.string() + " cannot keep up with the stream";
                queue_.push_back(std::move(failure));
                wake_.notify_one();
                return false;
            }
            queuedBytes_ += command.bytes.size();
        }
        if (command.kind == Command::Kind::Finish)
            finishQueued_ = true;
        queue_.push_back(std::move(command));
    }
    wake_.notify_one();
    return true;
}

bool RecordingWriter::openFile(const std::string& baseName, const std::string& extension,
                               std::optional<TagFields> tags) {
    return push(Command{Command::Kind::Open, baseName, extension, std::move(tags), false, {}, {}});
}

bool RecordingWriter::write(std::vector<uint8_t> bytes) {
    if (bytes.empty())
        return !failed_.load();
    return push(Command{Command::Kind::Write, {}, {}, {}, false, std::move(bytes), {}});
}

bool RecordingWriter::renameFile(const std::string& baseName) {
    return push(Command{Command::Kind::Rename, baseName, {}, {}, false, {}, {}});
}

bool RecordingWriter::closeFile(const std::string& baseName, bool partial, std::optional<TagFields> tags) {
    return push(Command{Command::Kind::Close, baseName, {}, std::move(tags), partial, {}, {}});
}

void RecordingWriter::finish() {
    {
        std::lock_guard lock(mutex_);
        if (finishQueued_)
            return;
        finishQueued_ = true;
        queue_.push_back(Command{Command::Kind::Finish, {}, {}, {}, false, {}, {}});
    }
    wake_.notify_one();
}

void RecordingWriter::run() {
    for (;;) {
        Command command;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return !queue_.empty(); });
            command = std::move(queue_.front());
            queue_.pop_front();
            if (command.kind == Command::Kind::Write)
                queuedBytes_ -= command.bytes.size();
        }
        switch (command.kind) {
        case Command::Kind::Open:
            openNow(command);
            break;
        case Command::Kind::Write:
            writeNow(command.bytes);
            break;
        case Command::Kind::Rename:
            renameNow(command.baseName);
            break;
        case Command::Kind::Close:
            closeNow(command);
            break;
        case Command::Kind::Fail:
            fail(command.message);
            break;
        case Command::Kind::Finish:
            if (fd_ >= 0) {
                Command close{Command::Kind::Close, {}, {}, {}, true, {}, {}};
                closeNow(close);
            }
            if (events_.ended)
                events_.ended();
            return;
        }
    }
}

void RecordingWriter::fail(const std::string& message) {
    abandonFile();
    const bool first = !reported_;
    reported_ = true;
    failed_.store(true);
    if (first && events_.failed)
        events_.failed(message);
}

void RecordingWriter::openNow(Command& command) {
    if (reported_)
        return;
    if (fd_ >= 0) {
        Command close{Command::Kind::Close, {}, {}, {}, true, {}, {}};
        closeNow(close);
    }
    for (int number = 1; number < 1000; ++number) {
        std::string name = command.baseName + (number > 1 ? " (" + std::to_string(number) + ")" : "");
        partPath_ = folder_ / (name + "." + command.extension + kPartSuffix);
        fd_ = ::open(partPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd_ >= 0 || errno != EEXIST)
            break;
    }
    if (fd_ < 0) {
        fail(failureMessage(errno, folder_));
        return;
    }
    extension_ = command.extension;
    pendingBaseName_ = command.baseName;
    audioBytes_ = 0;
    tagged_ = false;
    if (command.tags) {
        const auto tag = id3v2Tag(*command.tags, kReservedTagBytes);
        int error = 0;
        if (!tag.empty() && !writeAll(fd_, tag.data(), tag.size(), &error)) {
            fail(failureMessage(error, folder_));
            return;
        }
        tagged_ = !tag.empty();
    }
}

void RecordingWriter::writeNow(const std::vector<uint8_t>& bytes) {
    if (fd_ < 0 || reported_)
        return;
    int error = 0;
    if (!writeAll(fd_, bytes.data(), bytes.size(), &error)) {
        fail(failureMessage(error, folder_));
        return;
    }
    audioBytes_ += bytes.size();
}

void RecordingWriter::renameNow(const std::string& baseName) {
    if (fd_ < 0 || reported_ || baseName == pendingBaseName_)
        return;
    for (int number = 1; number < 1000; ++number) {
        const std::string name = baseName + (number > 1 ? " (" + std::to_string(number) + ")" : "");
        const auto path = folder_ / (name + "." + extension_ + kPartSuffix);
        if (renameWithoutReplacing(partPath_, path)) {
            partPath_ = path;
            pendingBaseName_ = baseName;
            return;
        }
        if (errno != EEXIST)
            return; // the file keeps its first name until it is closed
    }
}

void RecordingWriter::closeNow(Command& command) {
    if (fd_ < 0)
        return;
    const std::string baseName = command.baseName.empty() ? pendingBaseName_ : command.baseName;
    if (tagged_ && command.tags) {
        const auto tag = id3v2Tag(*command.tags, kReservedTagBytes);
        if (!tag.empty()) [[maybe_unused]]
            const ssize_t n = ::pwrite(fd_, tag.data(), tag.size(), 0);
    }
    // On the disk before the name says the file is whole.
    if (::fdatasync(fd_) != 0 && errno != EINVAL && errno != EROFS) {
        const int error = errno;
        fail(failureMessage(error, folder_));
        return;
    }
    ::close(fd_);
    fd_ = -1;
    if (audioBytes_ == 0) {
        // Nothing of the title reached the file: no file.
        ::unlink(partPath_.c_str());
        return;
    }
    if (const auto path = renamePartFinished(baseName, command.partial)) {
        if (events_.fileFinished)
            events_.fileFinished(*path, command.partial);
        return;
    }
    fail(failureMessage(errno, folder_));
}

// Gives the .part file its finished name, numbered past the names already taken; nullopt with
// errno set when no name could be given (the file keeps its .part name).
std::optional<std::filesystem::path> RecordingWriter::renamePartFinished(const std::string& baseName,
                                                                         bool partial) {
    for (int number = 1; number < 1000; ++number) {
        auto path = folder_ / finishedFileName(baseName, partial, number, extension_);
        if (renameWithoutReplacing(partPath_, path))
            return path;
        if (errno != EEXIST)
            return std::nullopt;
    }
    errno = EEXIST;
    return std::nullopt;
}

// After a failure: what was written stays, marked partial; the .part name stays when even that
// cannot be done.
void RecordingWriter::abandonFile() {
    if (fd_ < 0)
        return;
    ::close(fd_);
    fd_ = -1;
    if (audioBytes_ == 0) {
        ::unlink(partPath_.c_str());
        return;
    }
    renamePartFinished(pendingBaseName_, true);
}

} // namespace ondabar::recording
