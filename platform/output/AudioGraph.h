#pragma once

// A pull graph of audio units ending in one output unit. The output unit's device asks for sound
// on its render thread; the output pulls it from its input, which pulls from the node connected
// to it, and so on up to the first node of the chain, whose input is a render callback (the
// player's source of PCM). Every node has one input (0) and one output (0).
//
// Building. Nodes are added by component description and addressed by a node id (never 0).
// Connections and input callbacks are recorded as they are made; they take effect when the graph
// builds its render plan: at `initialize`, at `start` when something changed, and at `update`.
// Building a plan checks that every connection joins equal formats (byte for byte) and prepares
// each node in the chain; a failure leaves the previous plan in place and is returned.
//
// Live changes. While the graph runs, connection changes, node additions and removals are made
// on the recorded topology and published by `update` as one new plan, which the render thread
// takes at the start of its next render cycle, never in the middle of one. `update` may be called
// from a control thread (the player switches its equalizer from its playback thread, when the
// render callback asks for it) or, allocating, from inside the render callback; a node removed
// while running stays alive until no plan on the render thread uses it (the graph's
// realtime::RenderRetirement). Nodes that stay in the chain across an update keep their filter
// and ramp state (their prepared kernel is reused when their formats did not change).
//
// Threads and locks. All calls but the render callback are control calls; they may come from any
// thread, including the render thread from inside the render callback. Control calls are
// serialised by the graph's mutex, which the render thread never takes while it renders (it takes
// it only when the render callback itself makes a control call). Steady-state rendering
// allocates nothing, takes no blocking lock and logs nothing; the whole device render is marked
// as the render path (realtime::RenderPathScope), where tests count allocations and locks.
// Building a plan on the render thread (an update from inside the render callback) allocates.
//
// `stop` never waits for the render thread: it may be called while holding a lock the render
// callback takes. At most the render cycle in progress completes after it returns.
// `uninitialize`, `close` and the destructor wait until the render thread has left the graph;
// call them from a control thread that holds no lock the render callback takes, never from the
// render callback.

#include "platform/audio/AudioTypes.h"
#include "platform/output/AudioUnit.h"
#include "platform/output/OutputDevice.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace ondabar::audio {

using AudioNodeId = uint32_t; // 0 means no node

struct AudioTimeStamp {
    double sampleTime = 0;   // frames the output has rendered before this call
    uint64_t hostTimeNs = 0; // monotonic clock at the start of the render cycle
    uint32_t flags = 0;
};

// The input render callback of a node. Runs on the render thread. It must write `frames` frames
// in the node's input format into ioData->mBuffers[0].mData (one interleaved buffer of
// ioData->mBuffers[0].mDataByteSize bytes, at least frames * bytesPerFrame). It may lower
// mDataByteSize to say that only the leading frames are audio and the rest silence it added; the
// graph renders `frames` frames all the same. `*flags` comes in with the device's
// kRenderFlagOfflineRender; the callback adds kRenderFlagOutputIsSilence when the block holds no
// audio. It must not block; it may make control calls on the graph (see above). A non-zero status
// is ignored; the buffer is used as written. `timeStamp` and `bus` are informational.
using AudioRenderCallback = AudioStatus (*)(void* ref, RenderFlags* flags, const AudioTimeStamp* timeStamp,
                                            uint32_t bus, uint32_t frames, AudioBufferList* ioData);

struct RenderCallbackStruct {
    AudioRenderCallback inputProc = nullptr;
    void* inputProcRefCon = nullptr;
};

// Graph status codes.
inline constexpr AudioStatus kGraphErrInvalidNode = static_cast<AudioStatus>(fourCC("!nod"));
inline constexpr AudioStatus kGraphErrInvalidConnection = static_cast<AudioStatus>(fourCC("!con"));
inline constexpr AudioStatus kGraphErrOutputNodeExists = static_cast<AudioStatus>(fourCC("!out"));
inline constexpr AudioStatus kGraphErrNoOutputNode = static_cast<AudioStatus>(fourCC("!nou"));
inline constexpr AudioStatus kGraphErrCycle = static_cast<AudioStatus>(fourCC("!cyc"));
inline constexpr AudioStatus kGraphErrNotOpen = static_cast<AudioStatus>(fourCC("!opn"));
inline constexpr AudioStatus kGraphErrNotInitialized = static_cast<AudioStatus>(fourCC("!ini"));
inline constexpr AudioStatus kGraphErrFormatMismatch = static_cast<AudioStatus>(fourCC("!mis"));

// Makes the device of the graph's output node. An empty factory means makeDefaultOutputDevice.
using OutputDeviceFactory = std::function<std::shared_ptr<OutputDevice>()>;

class AudioGraph {
public:
    // Creates a closed, empty graph whose output node (when one is added) gets its device from
    // `deviceFactory`.
    explicit AudioGraph(OutputDeviceFactory deviceFactory = {});
    // Stops, uninitialises and closes the graph, waiting for the render thread (see above).
    ~AudioGraph();
    AudioGraph(const AudioGraph&) = delete;
    AudioGraph& operator=(const AudioGraph&) = delete;

    // Opens the graph: nodes can be added from now on.
    AudioStatus open();
    // Uninitialises when needed and removes every node.
    AudioStatus close();

    // Adds a node for the first unit that matches `description` (type and subtype; manufacturer
    // when not 0). kAudioErrNoComponent when there is none; kGraphErrOutputNodeExists for a second
    // output node. The output node's device is made here (not yet opened).
    AudioStatus addNode(const AudioComponentDescription& description, AudioNodeId* outNode);
    // Removes the node and every connection and callback to or from it.
    AudioStatus removeNode(AudioNodeId node);
    // The node's description and unit; either pointer may be null. The unit lives as long as
    // the node is in the graph.
    AudioStatus nodeInfo(AudioNodeId node, AudioComponentDescription* outDescription,
                         AudioUnit** outUnit) const;
    uint32_t nodeCount() const;

    // Connects output `sourceOutput` (0) of `source` to input `destinationInput` (0) of
    // `destination`, replacing what that input had (a connection or a callback). An output feeds
    // at most one input: connecting it elsewhere moves it.
    AudioStatus connectNodeInput(AudioNodeId source, uint32_t sourceOutput, AudioNodeId destination,
                                 uint32_t destinationInput);
    AudioStatus disconnectNodeInput(AudioNodeId destination, uint32_t destinationInput);
    // Removes every connection and every input callback.
    AudioStatus clearConnections();
    // Makes `callback` the source of input `input` (0) of `node`, replacing a connection there.
    AudioStatus setNodeInputCallback(AudioNodeId node, uint32_t input, const RenderCallbackStruct& callback);

    // Builds the first render plan and opens the output device. kGraphErrNoOutputNode without an
    // output node.
    AudioStatus initialize();
    // Stops when running, closes the output device and drops the render plan.
    AudioStatus uninitialize();
    bool isInitialized() const;

    // Applies the recorded changes (when there are any) as a new plan, which the render thread
    // takes at its next render cycle. On an uninitialised graph it only validates. `outIsUpdated`
    // (optional) tells whether a new plan was published.
    AudioStatus update(bool* outIsUpdated = nullptr);

    // Starts the output device; from now on the render callback is called on its render thread.
    // Starting a running graph does nothing.
    AudioStatus start();
    // Stops the output device (does not wait; see above). Stopping a stopped graph does nothing.
    AudioStatus stop();
    AudioStatus isRunning(bool* outIsRunning) const;

    // The device of the output node, or null when there is none. Meant for tests and tools.
    std::shared_ptr<OutputDevice> outputDevice() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace ondabar::audio
