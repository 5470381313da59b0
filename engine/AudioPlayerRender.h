#pragma once

// The player's render callback: each time the output asks for N frames it copies up to N frames
// out of the PCM buffer (silence for the rest), decides whether to hold playback back (waiting to
// start, rebuffering, just after a seek), credits the frames it played to the items they belong
// to (across an item's end within one call), runs the frame filters, and notices what other
// threads must act on.
//
// The render thread contract. `render` runs on the output's real-time thread. It takes no mutex,
// allocates nothing, formats nothing, posts nothing to the main queue and calls no std::function
// of the player's (level metering is a plain function; filters a caller installed are called as
// they were given); it holds no
// reference to an item, a data source or the player: what it reads through pointers (the entry
// view, the filter list) is released elsewhere once no render cycle can use it (RenderRetirement).
// The only locks it takes are the items' spin locks, held for a few loads and stores. What it
// observes goes to the playback thread as fixed-size records (RenderRecord): a state change it
// would make, the end of an item at its frame count, the first frame of a stream title played
// (the item's `titleFrame`), an equalizer switch to make; then it raises
// the playback thread's wake signal, which it also raises when the decoder waits for room and the
// buffer has drained below half. The playback thread runs the state setter, the item transitions
// with their events and logging, and the releases.
//
// So that its own decisions never lag behind what it has handed on, the render thread keeps the
// state it asked for (and, once it played past an item's end into the next item, the state that
// transition sets) until the state is set anew by anyone: it plays on from exactly the state it
// would have set itself.
//
// Blocks without audio carry kRenderFlagOutputIsSilence. For an offline output
// (kRenderFlagOfflineRender) a block that would be part audio, part silence is left out whole
// while more audio may still come, so such an output gets whole blocks of audio except at the
// end of the queue.

#include "engine/FrameFilterChain.h"
#include "engine/OutputGraphController.h"
#include "engine/PcmRingBuffer.h"
#include "engine/PlayerQueues.h"
#include "engine/PlayerStateMachine.h"
#include "engine/RenderRecords.h"
#include "engine/WakeSignal.h"
#include "platform/output/AudioGraph.h"
#include "platform/realtime/RenderRetirement.h"

#include <atomic>
#include <cstdint>

namespace ondabar {

// The frame counts the hold decisions compare with (from the options, fixed at construction).
struct RenderThresholds {
    uint32_t framesRequiredToStartPlaying = 0;
    uint32_t framesRequiredToPlayAfterRebuffering = 0;
    uint32_t framesRequiredBeforeWaitingForDataAfterSeekBecomesPlaying = 0;
    // Start and rebuffer threshold of an item whose source delivers in real time (the entry's
    // `realTimeSource`), when it is lower than the ordinary ones.
    uint32_t framesRequiredFromRealTimeSource = 0;

    // From the options with their defaults applied: each number of seconds times 44100,
    // truncated.
    static RenderThresholds forOptions(const RPLAudioPlayerOptions& options);
};

class PlayerRenderer {
public:
    // What the render callback reads and writes; all outlive the renderer.
    struct Parts {
        PcmRingBuffer& pcmBuffer;
        PlayerQueues& queues;
        PlayerStateMachine& stateMachine;
        FrameFilterChain& filters;
        const OutputGraphController& graph;
        PlayerRenderRecords& records;
        WakeSignal& wakeSignal;
        realtime::RenderRetirement& retirement;
        const std::atomic<bool>& muted;
        const std::atomic<bool>& decoderWaiting; // the decoder waits for room (`waiting`)
    };
    PlayerRenderer(Parts parts, RenderThresholds thresholds);

    // Render thread. Fills `inNumberFrames` frames of ioData's one interleaved buffer (data or
    // silence); `ioActionFlags` (may be null) carries the output's flags in and the silence flag
    // out. Always delivers every frame.
    void render(uint32_t inNumberFrames, audio::AudioBufferList* ioData,
                audio::RenderFlags* ioActionFlags) noexcept;

    const RenderThresholds& thresholds() const { return thresholds_; }
    // Frames of items' audio handed to the output so far (not the silence of waits and
    // underruns); only grows. Any thread.
    uint64_t audioFramesRendered() const { return audioFramesRendered_.load(std::memory_order_relaxed); }

private:
    // A state change the render thread would make: the grace counter zeroed at once, as the
    // state setter does; the change handed on as a record.
    void observeState(RPLAudioPlayerInternalState target);
    bool push(const RenderRecord& record) noexcept;

    Parts parts_;
    const RenderThresholds thresholds_;

    // Render thread only.
    struct Pending {
        bool valid = false;
        uint32_t generation = 0; // the state's generation it was asked for in
        RPLAudioPlayerInternalState state = RPLAudioPlayerInternalState::Initialised;
    };
    Pending pending_;
    RPLAudioPlayerInternalState state_ = RPLAudioPlayerInternalState::Initialised; // the state as of now
    uint32_t generation_ = 0;
    int equalizerSwitchAskedFor_ = -1; // the setting a switch was asked for, -1 for none
    bool recordsPushed_ = false;
    std::atomic<uint64_t> audioFramesRendered_{0}; // written by the render thread only
};

} // namespace ondabar
