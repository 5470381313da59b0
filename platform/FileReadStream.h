#pragma once

#include "platform/ReadStream.h"

#include <string>

namespace ondabar {

// A read stream over a local regular file. After `open` it raises has-bytes-available, and again
// after every read that leaves bytes to read; the read that reaches the end (or answers 0) raises
// the end event, once per position. Anything but a regular file (a FIFO, socket, device or
// directory) fails to open with an error event, without waiting and without being opened, so no
// operation of the stream can block its thread.
class FileReadStream final : public ReadStream {
public:
    static std::shared_ptr<FileReadStream> create(std::string path);
    explicit FileReadStream(std::string path);
    ~FileReadStream() override;

    bool open() override;
    void close() override;
    int32_t read(uint8_t* buffer, int32_t size) override;
    bool hasBytesAvailable() const override;
    StreamStatus status() const override { return status_; }

    // The errno of the failure that put the stream in its error state; 0 when it has none.
    int errorNumber() const { return errorNumber_; }

    // The file offset of the next read; empty when the stream is not open.
    std::optional<int64_t> fileOffset() const;
    // Moves the next read to `offset`; false when the stream is not open or the offset is invalid.
    bool setFileOffset(int64_t offset);

private:
    const std::string path_;
    int fd_ = -1;
    int64_t offset_ = 0;
    int64_t size_ = 0;
    StreamStatus status_ = StreamStatus::NotOpen;
    bool endSignalled_ = false; // the end event was raised for the current offset
    int errorNumber_ = 0;
};

} // namespace ondabar
