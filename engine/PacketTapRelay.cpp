#include "engine/PacketTapRelay.h"

#include "platform/audio/AudioFileStream.h"

#include <vector>

namespace ondabar {

void PacketTapRelay::setTap(std::shared_ptr<RPLPacketTap> tap) {
    std::lock_guard lock(mutex_);
    tap_ = std::move(tap);
    ++tapGeneration_;
}

std::shared_ptr<RPLPacketTap> PacketTapRelay::tap() const {
    std::lock_guard lock(mutex_);
    return tap_;
}

void PacketTapRelay::endStreamLocked(bool complete) {
    if (streamOpen_ && tap_ && toldGeneration_ == tapGeneration_ && streamTold_)
        tap_->tapStreamEnded(complete);
    streamOpen_ = false;
    streamTold_ = false;
}

void PacketTapRelay::streamBegan(const RPLQueueItemId& queueItemId) {
    std::lock_guard lock(mutex_);
    endStreamLocked(false);
    streamOpen_ = true;
    queueItemId_ = queueItemId;
    beganAtStart_ = true;
    packetsSeen_ = false;
    titleKnown_ = false;
    title_.clear();
}

void PacketTapRelay::streamRestarted() {
    std::lock_guard lock(mutex_);
    if (!streamOpen_)
        return;
    endStreamLocked(false);
    streamOpen_ = true;
    beganAtStart_ = false;
}

void PacketTapRelay::formatChanged() {
    std::lock_guard lock(mutex_);
    formatTold_ = false;
}

void PacketTapRelay::packets(audio::AudioFileStream* stream, bool finiteResource,
                             std::span<const uint8_t> bytes, uint32_t packetCount,
                             const audio::AudioStreamPacketDescription* descriptions) {
    std::lock_guard lock(mutex_);
    if (!streamOpen_)
        return;
    const bool first = !packetsSeen_;
    packetsSeen_ = true;
    if (!tap_ || !stream)
        return;
    if (toldGeneration_ != tapGeneration_) {
        toldGeneration_ = tapGeneration_;
        streamTold_ = false;
    }
    if (!streamTold_) {
        tap_->tapStreamBegan(queueItemId_, beganAtStart_ && finiteResource && first);
        if (titleKnown_)
            tap_->tapTitle(title_);
        streamTold_ = true;
        formatTold_ = false;
    }
    if (!formatTold_) {
        audio::AudioStreamBasicDescription format{};
        uint32_t size = sizeof format;
        if (stream->getProperty(audio::kStreamPropertyDataFormat, &size, &format) != audio::kAudioOK)
            return;
        uint32_t fileType = 0;
        size = sizeof fileType;
        if (stream->getProperty(audio::kStreamPropertyFileFormat, &size, &fileType) != audio::kAudioOK)
            fileType = 0;
        std::vector<uint8_t> cookie;
        uint32_t cookieSize = 0;
        bool writable = false;
        if (stream->getPropertyInfo(audio::kStreamPropertyMagicCookieData, &cookieSize, &writable) ==
                audio::kAudioOK &&
            cookieSize > 0) {
            cookie.resize(cookieSize);
            if (stream->getProperty(audio::kStreamPropertyMagicCookieData, &cookieSize, cookie.data()) !=
                audio::kAudioOK)
                cookieSize = 0;
            cookie.resize(cookieSize);
        }
        tap_->tapFormat(format, fileType, cookie);
        formatTold_ = true;
    }
    tap_->tapPackets(bytes, packetCount, descriptions);
}

void PacketTapRelay::title(const std::string& title) {
    std::lock_guard lock(mutex_);
    if (!streamOpen_)
        return;
    titleKnown_ = true;
    title_ = title;
    if (tap_ && toldGeneration_ == tapGeneration_ && streamTold_)
        tap_->tapTitle(title);
}

void PacketTapRelay::streamEnded(bool complete) {
    std::lock_guard lock(mutex_);
    endStreamLocked(complete);
}

} // namespace ondabar
