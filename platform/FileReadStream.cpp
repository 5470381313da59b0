#include "platform/FileReadStream.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ondabar {

std::shared_ptr<FileReadStream> FileReadStream::create(std::string path) {
    return std::make_shared<FileReadStream>(std::move(path));
}

FileReadStream::FileReadStream(std::string path)
    : path_(std::move(path)) {}

FileReadStream::~FileReadStream() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool FileReadStream::open() {
    if (status_ != StreamStatus::NotOpen)
        return false;
    // Regular files only. A FIFO, socket, device or directory could hold the opening or reading
    // thread for good (a FIFO's open waits for a writer, a terminal's read for a key) or never end
    // (/dev/zero). The type is checked before opening, so that nothing else is even opened (opening
    // some devices has effects of its own), and again on the descriptor, in case the path was
    // replaced in between; O_NONBLOCK keeps that one open from waiting.
    struct stat st {};
    errorNumber_ = 0;
    if (::stat(path_.c_str(), &st) != 0)
        errorNumber_ = errno;
    else if (!S_ISREG(st.st_mode))
        errorNumber_ = S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
    else if (fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); fd_ < 0)
        errorNumber_ = errno;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (errorNumber_ == 0)
            errorNumber_ = ENODEV; // replaced by something that is not a regular file
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        status_ = StreamStatus::Error;
        signalEvent(kStreamEventErrorOccurred);
        return false;
    }
    size_ = st.st_size;
    offset_ = 0;
    status_ = StreamStatus::Open;
    signalEvent(kStreamEventOpenCompleted);
    endSignalled_ = false;
    signalEvent(kStreamEventHasBytesAvailable);
    return true;
}

void FileReadStream::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    status_ = StreamStatus::Closed;
    cancelEvents();
}

int32_t FileReadStream::read(uint8_t* buffer, int32_t size) {
    if (fd_ < 0 || status_ == StreamStatus::Error || status_ == StreamStatus::Closed ||
        status_ == StreamStatus::NotOpen)
        return -1;
    if (size <= 0)
        return 0;
    ssize_t n;
    do {
        n = ::pread(fd_, buffer, static_cast<size_t>(size), offset_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        errorNumber_ = errno;
        status_ = StreamStatus::Error;
        signalEvent(kStreamEventErrorOccurred);
        return -1;
    }
    offset_ += n;
    if (n > 0 && offset_ >= size_) {
        // The file may have grown since it was opened; the size only decides the next event.
        struct stat st {};
        if (::fstat(fd_, &st) == 0)
            size_ = st.st_size;
    }
    if (n == 0 || offset_ >= size_) {
        status_ = StreamStatus::AtEnd;
        if (!endSignalled_) {
            endSignalled_ = true;
            signalEvent(kStreamEventEndEncountered);
        }
    } else {
        signalEvent(kStreamEventHasBytesAvailable);
    }
    return static_cast<int32_t>(n);
}

bool FileReadStream::hasBytesAvailable() const {
    // A file read never blocks: until the end has been reached a read answers at once (with 0
    // when the offset was moved past the end, which then raises the end event).
    return fd_ >= 0 && status_ == StreamStatus::Open;
}

std::optional<int64_t> FileReadStream::fileOffset() const {
    if (fd_ < 0)
        return std::nullopt;
    return offset_;
}

bool FileReadStream::setFileOffset(int64_t offset) {
    if (fd_ < 0 || offset < 0 || status_ == StreamStatus::Error || status_ == StreamStatus::Closed)
        return false;
    offset_ = offset;
    endSignalled_ = false;
    if (status_ == StreamStatus::AtEnd)
        status_ = StreamStatus::Open;
    return true;
}

} // namespace ondabar
