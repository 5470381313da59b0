#include "datasources/RPLLocalFileDataSource.h"

#include "platform/FileReadStream.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/audio/ContainerFileTypes.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <utility>

namespace ondabar {

namespace {

// Looks at the last path component alone, so a dot in a directory name does not count: "/a.b/song"
// has no extension, while "song.tar.mp3" gives "mp3".
std::string_view extensionOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return {};
    return name.substr(dot + 1);
}

const char* fileKind(mode_t mode) {
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    return "a special file";
}

// What an errno of opening or reading a file means to a user.
std::string reasonForErrno(int number) {
    switch (number) {
    case ENOENT:
    case ENOTDIR:
        return "no such file";
    case EACCES:
    case EPERM:
        return "permission denied";
    case EISDIR:
        return "a directory, not a file";
    default: {
        std::string text = std::strerror(number);
        if (!text.empty())
            text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
        return text;
    }
    }
}

} // namespace

uint32_t RPLLocalFileDataSource::audioFileTypeHintFromFileExtension(std::string_view extension) {
    return audio::fileTypeForFileExtension(extension);
}

RPLLocalFileDataSource::RPLLocalFileDataSource(std::string filePath)
    : filePath_(std::move(filePath)) {
    const std::string_view extension = extensionOf(filePath_);
    audioFileTypeHint_ = extension.empty() ? 0 : audioFileTypeHintFromFileExtension(extension);
}

RPLLocalFileDataSource::~RPLLocalFileDataSource() {
    close();
}

// Answers a copy made under the lock, so the caller's string stays unchanged when another thread
// sets a new path.
std::string RPLLocalFileDataSource::filePath() const {
    std::lock_guard lock(filePathMutex_);
    return filePath_;
}

// A stream that is already open goes on with the old file; the new path is read by the next
// open().
void RPLLocalFileDataSource::setFilePath(std::string filePath) {
    std::lock_guard lock(filePathMutex_);
    filePath_ = std::move(filePath);
}

// The cast holds because open() is the place where this class sets a stream, and it creates a
// FileReadStream. Without a stream the result is null.
FileReadStream* RPLLocalFileDataSource::fileStream() const {
    return static_cast<FileReadStream*>(stream().get());
}

void RPLLocalFileDataSource::open() {
    if (stream()) {
        // Detach the old stream but stay registered with the run loop.
        auto loop = eventsRunLoop();
        RPLCoreFoundationDataSource::close();
        setEventsRunLoop(std::move(loop));
    }
    const std::string path = filePath();
    setStream(FileReadStream::create(path));
    struct stat st {};
    const bool found = ::stat(path.c_str(), &st) == 0;
    if (!found)
        setError(RPLDataSourceErrorKind::Final, reasonForErrno(errno));
    if (found && !S_ISREG(st.st_mode)) {
        logf("RPLLocalFileDataSource: %@ is %s, not a regular file; it is not read", path,
             fileKind(st.st_mode));
        setError(RPLDataSourceErrorKind::Final, formatf("%s, not a regular file", fileKind(st.st_mode)));
    }
    if (!found || !S_ISREG(st.st_mode)) {
        stream()->close();
        setStream(nullptr);
        return;
    }
    length_ = st.st_size;
    reregisterForEvents();
    stream()->open();
}

void RPLLocalFileDataSource::close() {
    if (!stream())
        return;
    unregisterForEvents();
    stream()->close();
    setStream(nullptr);
}

int32_t RPLLocalFileDataSource::readIntoBuffer(uint8_t* buffer, int32_t size) {
    if (!stream())
        return -1;
    const int32_t result = stream()->read(buffer, size);
    // After the end or an error the count is no guide, so the position is taken from the stream's
    // own offset, or 0 if it has none.
    if (result > 0)
        position_ += result;
    else
        position_ = fileStream()->fileOffset().value_or(0);
    return result;
}

// Keeps a usable stream and just moves its offset; a missing, ended, closed or failed one is
// replaced first. If the offset cannot be set, the position becomes 0.
void RPLLocalFileDataSource::seekToOffset(int64_t offset) {
    bool reopened = false;
    const StreamStatus current = status();
    if (!stream() || current == StreamStatus::AtEnd || current == StreamStatus::Closed ||
        current == StreamStatus::Error) {
        // close() unregisters from events, so the run loop is copied beforehand and put back for
        // open() to register with.
        auto loop = eventsRunLoop();
        close();
        setEventsRunLoop(std::move(loop));
        open();
        reopened = true;
    }
    if (stream()) {
        position_ = fileStream()->setFileOffset(offset) ? offset : 0;
        if (!reopened)
            postDeferredStep(&RPLLocalFileDataSource::deferredDataAvailable);
        return;
    }
    // The reopen failed: report it once the caller's seek has returned.
    postDeferredStep(&RPLLocalFileDataSource::deferredError);
}

// Without a run loop the step is dropped. The source must be owned by a shared_ptr, since
// shared_from_this() throws otherwise.
void RPLLocalFileDataSource::postDeferredStep(void (RPLLocalFileDataSource::*step)()) {
    const auto& loop = eventsRunLoop();
    if (!loop)
        return;
    auto self = std::static_pointer_cast<RPLLocalFileDataSource>(shared_from_this());
    loop->perform([self, step] { ((*self).*step)(); });
}

// Asks again when the step runs, because the source may have been closed or read since it was
// posted.
void RPLLocalFileDataSource::deferredDataAvailable() {
    if (hasBytesAvailable())
        dataAvailable();
}

void RPLLocalFileDataSource::deferredError() {
    errorOccured();
}

void RPLLocalFileDataSource::errorOccured() {
    // A stream that failed says why (a file that cannot be opened or read); the open recorded
    // the failures it found itself.
    if (const auto* file = fileStream(); file && file->errorNumber() != 0)
        setError(RPLDataSourceErrorKind::Final, reasonForErrno(file->errorNumber()));
    RPLCoreFoundationDataSource::errorOccured();
}

} // namespace ondabar
