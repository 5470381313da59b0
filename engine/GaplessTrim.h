#pragma once

// Gapless playback: which of an item's decoded frames are its audio. Encoders put priming frames
// before the audio and pad the last packet; a file that says how many (an MP3's encoder tag with
// the decoder's own delay, an MP4's edit list or iTunSMPB comment, a CAF packet table, an Opus
// header's pre-skip) has them cut here, so songs queued back to back join without a gap. Where
// the file does not say, every decoded frame is audio.
//
// Everything here counts canonical frames (44.1 kHz) on the stream's decoded timeline: frame 0
// is the first frame the converter produces for the stream, priming included. Source frames are
// scaled by the resampling ratio. Pure arithmetic, no threads.

#include "platform/audio/AudioFileStream.h"

#include <cstdint>
#include <optional>

namespace ondabar {

struct GaplessWindow {
    uint64_t audioStart = 0;          // the first frame of audio (the priming before it)
    std::optional<uint64_t> audioEnd; // the frame after the last of audio; none: to the end
    bool clamped = false;             // the file's figures did not add up and were cut to fit
    bool trims() const { return audioStart > 0 || audioEnd.has_value(); }
};

// The window a packet table gives a stream at `sourceSampleRate`: the priming scaled, and the
// end after the valid frames where the table counts them. Negative figures count as none and
// figures past any real stream are cut (`clamped`), so nothing here can overflow or underflow.
GaplessWindow gaplessWindowFor(const audio::StreamPacketTableInfo& info, double sourceSampleRate);

// Source frames at `sourceSampleRate` as canonical frames, rounded to the nearest.
uint64_t canonicalFramesFor(uint64_t sourceFrames, double sourceSampleRate);

// The frames of a decoded run to keep: the run holds frames [position, position + produced) of
// the timeline; frames before `keepFrom` and from the window's end on are cut.
struct KeptFrames {
    uint32_t skip = 0;  // frames cut at the front of the run
    uint32_t count = 0; // frames kept after them
};
KeptFrames keptFrames(uint64_t position, uint32_t produced, uint64_t keepFrom,
                      std::optional<uint64_t> keepUntil);

} // namespace ondabar
