#include "platform/output/WavFileOutput.h"

#include "platform/Log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ondabar::audio {
namespace {

constexpr uint32_t kHeaderBytes = 44;

void putLE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

void putLE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// A canonical 44-byte header for the canonical format with `dataBytes` of samples.
void makeHeader(uint8_t* h, uint32_t dataBytes) {
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own 8 leading bytes, so it is 36 header bytes plus the samples:
    // one second, 176400 bytes, gives 176436. Close to the 32-bit limit the sum would wrap to a
    // tiny number, so it is held at the maximum.
    putLE32(h + 4, dataBytes > UINT32_MAX - 36 ? UINT32_MAX : 36 + dataBytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    putLE32(h + 16, 16);
    putLE16(h + 20, 1); // integer PCM
    const auto& format = canonicalAudioStreamBasicDescription;
    const auto rate = static_cast<uint32_t>(format.mSampleRate);
    putLE16(h + 22, static_cast<uint16_t>(format.mChannelsPerFrame));
    putLE32(h + 24, rate);
    putLE32(h + 28, rate * format.mBytesPerFrame);
    putLE16(h + 32, static_cast<uint16_t>(format.mBytesPerFrame));
    putLE16(h + 34, static_cast<uint16_t>(format.mBitsPerChannel));
    std::memcpy(h + 36, "data", 4);
    putLE32(h + 40, dataBytes);
}

// write may accept only part of the data or be interrupted by a signal, so this loops until all is
// taken. On false, part of the data may already be in the file.
bool writeAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

WavFileOutput::WavFileOutput(std::string path, bool fast, uint32_t blockFrames)
    : PacedOutput(blockFrames, fast)
    , path_(std::move(path)) {}

bool WavFileOutput::openSink() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        noticef("WavFileOutput cannot open %@: %s", path_, std::strerror(errno));
        return false;
    }
    uint8_t header[kHeaderBytes];
    makeHeader(header, 0);
    if (!writeAll(fd_, header, sizeof header)) {
        noticef("WavFileOutput cannot write %@: %s", path_, std::strerror(errno));
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    framesWritten_.store(0, std::memory_order_release);
    framesInHeader_ = 0;
    writeFailed_.store(false, std::memory_order_release);
    return true;
}

void WavFileOutput::consume(const int16_t* samples, uint32_t frames) noexcept {
    if (fd_ < 0 || writeFailed_.load(std::memory_order_relaxed))
        return;
    if (!writeAll(fd_, samples, static_cast<size_t>(frames) * kCanonicalBytesPerFrame)) {
        writeFailed_.store(true, std::memory_order_release);
        return;
    }
    // Counted only once the whole block is written, so the header does not cover a block that was
    // cut short.
    framesWritten_.fetch_add(frames, std::memory_order_acq_rel);
}

void WavFileOutput::idle() noexcept {
    patchHeader();
}

void WavFileOutput::patchHeader() noexcept {
    const uint64_t frames = framesWritten_.load(std::memory_order_acquire);
    if (fd_ < 0 || frames == framesInHeader_)
        return;
    const uint64_t bytes = frames * kCanonicalBytesPerFrame;
    uint8_t header[kHeaderBytes];
    makeHeader(header, bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes));
    // pwrite leaves the file position at the end, so the next consume still appends.
    if (::pwrite(fd_, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header))
        framesInHeader_ = frames;
    else
        writeFailed_.store(true, std::memory_order_release);
}

void WavFileOutput::closeSink() {
    if (fd_ < 0)
        return;
    patchHeader();
    if (writeFailed_.load(std::memory_order_acquire))
        noticef("WavFileOutput could not write all of %@", path_);
    ::close(fd_);
    fd_ = -1;
}

} // namespace ondabar::audio
