#pragma once

#include "datasources/RPLCoreFoundationDataSource.h"

#include <mutex>
#include <string>

namespace ondabar {

class FileReadStream;

// Reads a local audio file through a file read stream. The length comes from the file system, the
// position is tracked here, repositioning moves the stream's file offset, and the file type hint
// comes from the file name's extension. Only regular files are read: a FIFO, socket, device or
// directory fails like a missing file (one log line, then the error event after the reposition
// that opened it), so that no operation can block the thread it runs on.
class RPLLocalFileDataSource : public RPLCoreFoundationDataSource {
public:
    explicit RPLLocalFileDataSource(std::string filePath);
    ~RPLLocalFileDataSource() override;

    // The container registry's code for `extension` (exact, case-sensitive); 0 when not listed.
    static uint32_t audioFileTypeHintFromFileExtension(std::string_view extension);

    std::string filePath() const;
    void setFilePath(std::string filePath);

    void open() override;
    void close() override;
    int32_t readIntoBuffer(uint8_t* buffer, int32_t size) override;
    void seekToOffset(int64_t offset) override;
    void errorOccured() override;

    int64_t position() const override { return position_; }
    int64_t length() const override { return length_; }
    uint32_t audioFileTypeHint() const override { return audioFileTypeHint_; }
    std::string description() const override { return filePath(); }

private:
    FileReadStream* fileStream() const;
    // Runs `step` on the registered run loop later, holding a shared reference to this source.
    void postDeferredStep(void (RPLLocalFileDataSource::*step)());
    void deferredDataAvailable();
    void deferredError();

    int64_t position_ = 0;
    int64_t length_ = 0;
    uint32_t audioFileTypeHint_ = 0;
    mutable std::mutex filePathMutex_; // guards filePath_
    std::string filePath_;
};

} // namespace ondabar
