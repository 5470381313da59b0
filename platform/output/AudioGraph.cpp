#include "platform/output/AudioGraph.h"

#include "platform/Clock.h"
#include "platform/output/ConverterNode.h"
#include "platform/output/EqualizerNode.h"
#include "platform/output/MixerNode.h"
#include "platform/output/OutputDevices.h"
#include "platform/output/OutputNode.h"
#include "platform/realtime/RenderRetirement.h"
#include "platform/realtime/RenderThreadCheck.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace ondabar::audio {
namespace {

enum class InputKind { None, Node, Callback };

// The control side's view of a node. inputNode counts only when inputKind is Node, and callback
// only when it is Callback; each edit resets the one it does not use, so no stale source is left
// behind.
struct NodeRecord {
    AudioComponentDescription description;
    std::shared_ptr<AudioUnit> unit;
    InputKind inputKind = InputKind::None;
    AudioNodeId inputNode = 0;
    RenderCallbackStruct callback;
};

struct Plan;

// The input of one stage: the next stage upstream, the callback, or silence.
class StageInput final : public RenderInput {
public:
    void pull(uint32_t frames, void* destination, RenderPass& pass) noexcept override;

    Plan* plan = nullptr;
    size_t index = 0;
};

// A snapshot of a NodeRecord taken when the plan is built, so later edits to the node do not reach
// a plan that is being rendered. It shares ownership of the unit and the kernel, which keeps both
// alive after the node is removed.
struct Stage {
    std::shared_ptr<AudioUnit> unit;
    std::shared_ptr<RenderKernel> kernel;
    AudioStreamBasicDescription inputFormat;
    AudioStreamBasicDescription outputFormat;
    InputKind inputKind = InputKind::None;
    RenderCallbackStruct callback;
};

// One immutable render plan: stages[0] is the output node, stages[i + 1] feeds stages[i].
struct Plan {
    std::vector<Stage> stages;
    // inputs[i] serves stages[i] and holds a raw pointer back to this plan, so a plan must stay at
    // its address once the inputs are wired.
    std::vector<StageInput> inputs;
    uint32_t sliceFrames = 0;
    AudioTimeStamp* timeStamp = nullptr; // the graph's, written by the render thread per slice

    // Formats are not compared here. buildPlanLocked carries a kernel over only when unit, formats
    // and slice size all match, so a changed format already shows up as a newly prepared kernel.
    bool sameAs(const Plan& other) const {
        if (stages.size() != other.stages.size() || sliceFrames != other.sliceFrames)
            return false;
        for (size_t i = 0; i < stages.size(); ++i) {
            const Stage& a = stages[i];
            const Stage& b = other.stages[i];
            if (a.kernel != b.kernel || a.inputKind != b.inputKind ||
                a.callback.inputProc != b.callback.inputProc ||
                a.callback.inputProcRefCon != b.callback.inputProcRefCon)
                return false;
        }
        return true;
    }
};

void StageInput::pull(uint32_t frames, void* destination, RenderPass& pass) noexcept {
    Stage& stage = plan->stages[index];
    switch (stage.inputKind) {
    case InputKind::Node:
        // The upstream kernel writes straight into the caller's buffer and receives the input
        // object of its own stage. Each such call moves one stage up, and the recursion ends at
        // the last stage, whose kind is not Node.
        plan->stages[index + 1].kernel->process(plan->inputs[index + 1], frames, destination, pass);
        return;
    case InputKind::Callback: {
        const uint32_t bytesPerFrame = stage.inputFormat.mBytesPerFrame;
        const uint32_t bytes = frames * bytesPerFrame;
        AudioBufferList list;
        list.mNumberBuffers = 1;
        list.mBuffers[0].mNumberChannels = stage.inputFormat.mChannelsPerFrame;
        list.mBuffers[0].mDataByteSize = bytes;
        list.mBuffers[0].mData = destination;
        // The callback works on a local copy that holds only the offline bit, and only its silence
        // bit is taken back, so other bits it sets do not leak into the pass.
        RenderFlags flags = pass.flags & kRenderFlagOfflineRender;
        stage.callback.inputProc(stage.callback.inputProcRefCon, &flags, plan->timeStamp, 0, frames, &list);
        pass.flags |= flags & kRenderFlagOutputIsSilence;
        // A lowered byte size says how many leading frames are audio.
        const uint32_t said = bytesPerFrame ? list.mBuffers[0].mDataByteSize / bytesPerFrame : frames;
        // With 4 bytes per frame and 512 frames asked for, the callback starts with 2048 bytes; if
        // it lowers that to 1000, 250 frames count as audio. The minimum keeps a raised byte size
        // from claiming more than was asked for.
        pass.audioFrames = pass.isSilence() ? 0 : std::min(said, frames);
        return;
    }
    case InputKind::None:
        std::memset(destination, 0, static_cast<size_t>(frames) * stage.inputFormat.mBytesPerFrame);
        pass.flags |= kRenderFlagOutputIsSilence;
        pass.audioFrames = 0;
        return;
    }
}

// A manufacturer of 0 in the request is a wildcard; type and subtype must match exactly.
bool matches(const AudioComponentDescription& wanted, uint32_t type, uint32_t subType) {
    return wanted.componentType == type && wanted.componentSubType == subType &&
           (wanted.componentManufacturer == 0 || wanted.componentManufacturer == kUnitManufacturerOndabar);
}

} // namespace

struct AudioGraph::Impl final : public OutputRenderSource {
    explicit Impl(OutputDeviceFactory factory)
        : deviceFactory(std::move(factory)) {}

    uint32_t renderOutput(int16_t* samples, uint32_t frames, double sampleTime,
                          RenderFlags deviceFlags) noexcept override;

    AudioStatus buildPlanLocked(std::shared_ptr<Plan>* outPlan, bool prepareKernels);
    void publishLocked(std::shared_ptr<Plan> plan);
    NodeRecord* findLocked(AudioNodeId id) {
        auto it = nodes.find(id);
        return it == nodes.end() ? nullptr : &it->second;
    }
    AudioNodeId outputNodeLocked() const {
        for (const auto& [id, record] : nodes)
            if (record.description.componentType == kUnitTypeOutput)
                return id;
        return 0;
    }

    const OutputDeviceFactory deviceFactory;

    // Control state, guarded by `mutex` (never taken by the render thread while it renders).
    mutable std::mutex mutex;
    bool isOpen = false;
    bool initialized = false;
    AudioNodeId nextNodeId = 1;
    std::map<AudioNodeId, NodeRecord> nodes;
    std::shared_ptr<OutputDevice> device; // the output node's device
    std::shared_ptr<Plan> latestPlan;     // owns what `published` points at
    // Replaced plans, kept until no render cycle can still use them (its publishing side is
    // guarded by `mutex`).
    realtime::RenderRetirement retirement;

    std::atomic<bool> running{false};

    // Render thread side. `published` is read once at the start of every cycle.
    std::atomic<Plan*> published{nullptr};
    AudioTimeStamp timeStamp; // render thread only
};

uint32_t AudioGraph::Impl::renderOutput(int16_t* samples, uint32_t frames, double sampleTime,
                                        RenderFlags deviceFlags) noexcept {
    // Everything from here on is the render path: no allocation, no lock, no logging.
    realtime::RenderPathScope renderPath;
    retirement.beginCycle();
    Plan* plan = published.load(std::memory_order_seq_cst);
    uint32_t audioFrames = 0;
    if (!plan || plan->stages.empty()) {
        std::memset(samples, 0,
                    static_cast<size_t>(frames) * canonicalAudioStreamBasicDescription.mBytesPerFrame);
    } else {
        timeStamp.hostTimeNs = monotonicNs();
        timeStamp.flags = 0;
        Stage& output = plan->stages[0];
        const uint32_t bytesPerFrame = output.outputFormat.mBytesPerFrame;
        auto* bytes = reinterpret_cast<uint8_t*>(samples);
        uint32_t done = 0;
        while (done < frames) {
            const uint32_t slice = std::min(plan->sliceFrames, frames - done);
            timeStamp.sampleTime = sampleTime + done;
            RenderPass pass{deviceFlags & kRenderFlagOfflineRender, 0};
            output.kernel->process(plan->inputs[0], slice, bytes + static_cast<size_t>(done) * bytesPerFrame,
                                   pass);
            // The audio of the block is its leading run of audio frames.
            if (audioFrames == done)
                audioFrames += pass.audioFrames;
            done += slice;
        }
    }
    retirement.endCycle();
    return audioFrames;
}

// Walks from the output node upstream through inputNode until a stage is fed by a callback or by
// nothing, then checks that the formats of neighbouring stages agree. Nodes that the output does
// not reach are neither checked nor rendered. *outPlan is set only on success, and nothing is
// published here, so a failed build leaves the current plan rendering.
AudioStatus AudioGraph::Impl::buildPlanLocked(std::shared_ptr<Plan>* outPlan, bool prepareKernels) {
    const AudioNodeId outputId = outputNodeLocked();
    if (outputId == 0)
        return kGraphErrNoOutputNode;
    auto plan = std::make_shared<Plan>();
    plan->timeStamp = &timeStamp;

    std::vector<AudioNodeId> visited;
    AudioNodeId id = outputId;
    uint32_t slice = device ? device->maximumFramesPerRender() : kDefaultMaximumFramesPerSlice;
    while (true) {
        // connectNodeInput refuses only a node feeding itself, so longer loops are caught here;
        // without this check the walk would not end.
        if (std::find(visited.begin(), visited.end(), id) != visited.end())
            return kGraphErrCycle;
        visited.push_back(id);
        NodeRecord* record = findLocked(id);
        if (!record)
            return kGraphErrInvalidNode;
        Stage stage;
        stage.unit = record->unit;
        stage.inputFormat = record->unit->inputFormat();
        stage.outputFormat = record->unit->outputFormat();
        stage.inputKind = record->inputKind;
        stage.callback = record->callback;
        // The smallest limit in the chain applies to every stage: a device limit of 4096 and a
        // mixer limit of 1024 give slices of 1024. The final value is known only after the whole
        // walk, which is why kernels are prepared later.
        slice = std::min(slice, record->unit->maximumFramesPerSlice());
        plan->stages.push_back(stage);
        if (record->inputKind != InputKind::Node)
            break;
        id = record->inputNode;
    }
    for (size_t i = 0; i + 1 < plan->stages.size(); ++i) {
        if (!sameFormat(plan->stages[i + 1].outputFormat, plan->stages[i].inputFormat))
            return kGraphErrFormatMismatch;
    }
    plan->sliceFrames = slice;
    // Before initialisation the caller wants only the checks. Such a plan has neither kernels nor
    // inputs and must not be published.
    if (!prepareKernels) {
        *outPlan = std::move(plan);
        return kAudioOK;
    }

    for (Stage& stage : plan->stages) {
        // A node that keeps its formats keeps its kernel, and with it its filter and ramp state.
        if (latestPlan && latestPlan->sliceFrames == slice) {
            // The kernel object is shared by the old and the new plan, not copied. One render
            // cycle uses a single plan, so the two do not run it at the same time. A different
            // slice size rules out reuse, because prepare() was given the old one.
            for (const Stage& old : latestPlan->stages) {
                if (old.unit == stage.unit && sameFormat(old.inputFormat, stage.inputFormat) &&
                    sameFormat(old.outputFormat, stage.outputFormat)) {
                    stage.kernel = old.kernel;
                    break;
                }
            }
        }
        if (!stage.kernel) {
            // The status starts as a failure, and kAudioOK without a kernel is turned into one
            // below, so a missing kernel cannot be reported as success.
            AudioStatus status = kAudioErrPrepareFailed;
            stage.kernel = stage.unit->prepare(slice, &status);
            if (!stage.kernel)
                return status == kAudioOK ? kAudioErrPrepareFailed : status;
        }
    }
    plan->inputs.resize(plan->stages.size());
    // The inputs are wired only after the resize, when their number is final, and point at the
    // heap object that the shared pointer keeps in place when it is handed on.
    for (size_t i = 0; i < plan->inputs.size(); ++i) {
        plan->inputs[i].plan = plan.get();
        plan->inputs[i].index = i;
    }
    *outPlan = std::move(plan);
    return kAudioOK;
}

void AudioGraph::Impl::publishLocked(std::shared_ptr<Plan> plan) {
    std::shared_ptr<Plan> old = std::move(latestPlan);
    latestPlan = std::move(plan);
    published.store(latestPlan.get(), std::memory_order_seq_cst);
    // A cycle that started before this point may still be using the old plan; one that starts
    // later reads the new pointer.
    retirement.retire(std::move(old));
    retirement.collect();
}

AudioGraph::AudioGraph(OutputDeviceFactory deviceFactory)
    : impl_(std::make_unique<Impl>(std::move(deviceFactory))) {}

AudioGraph::~AudioGraph() {
    close();
}

AudioStatus AudioGraph::open() {
    std::lock_guard lock(impl_->mutex);
    impl_->isOpen = true;
    return kAudioOK;
}

AudioStatus AudioGraph::close() {
    // This comes before the lock because uninitialize() takes the same non-recursive mutex. It
    // also stops the device before the nodes and the device reference are dropped.
    uninitialize();
    std::lock_guard lock(impl_->mutex);
    impl_->nodes.clear();
    impl_->device.reset();
    impl_->isOpen = false;
    return kAudioOK;
}

AudioStatus AudioGraph::addNode(const AudioComponentDescription& description, AudioNodeId* outNode) {
    if (!outNode)
        return kAudioErrInvalidPropertyValue;
    std::lock_guard lock(impl_->mutex);
    if (!impl_->isOpen)
        return kGraphErrNotOpen;
    std::shared_ptr<AudioUnit> unit;
    std::shared_ptr<OutputDevice> device;
    if (matches(description, kUnitTypeOutput, kUnitSubTypeDefaultOutput)) {
        if (impl_->outputNodeLocked() != 0)
            return kGraphErrOutputNodeExists;
        // A factory given to the constructor takes precedence; the platform's default device is
        // made only when there is none.
        device = impl_->deviceFactory ? impl_->deviceFactory() : makeDefaultOutputDevice();
        if (!device)
            return kAudioErrDeviceUnavailable;
        unit = std::make_shared<OutputNode>(device);
    } else if (matches(description, kUnitTypeMixer, kUnitSubTypeMultiChannelMixer)) {
        unit = std::make_shared<MixerNode>();
    } else if (matches(description, kUnitTypeEffect, kUnitSubTypeBandEqualizer)) {
        unit = std::make_shared<EqualizerNode>();
    } else if (matches(description, kUnitTypeFormatConverter, kUnitSubTypeConverter)) {
        unit = std::make_shared<ConverterNode>();
    } else {
        return kAudioErrNoComponent;
    }
    // Ids count up and are not reset by close(), so the id of a removed node does not come to mean
    // a newer one.
    const AudioNodeId id = impl_->nextNodeId++;
    NodeRecord record;
    // The unit's own description is stored, not the request, which may have left the manufacturer
    // at 0.
    record.description = unit->description();
    record.unit = std::move(unit);
    impl_->nodes.emplace(id, std::move(record));
    if (device)
        impl_->device = std::move(device);
    *outNode = id;
    return kAudioOK;
}

AudioStatus AudioGraph::removeNode(AudioNodeId node) {
    std::lock_guard lock(impl_->mutex);
    NodeRecord* record = impl_->findLocked(node);
    if (!record)
        return kGraphErrInvalidNode;
    if (record->description.componentType == kUnitTypeOutput) {
        if (impl_->initialized)
            return kGraphErrInvalidNode; // the device is in use; uninitialise first
        impl_->device.reset();
    }
    // Nodes fed by the removed one fall back to silence, but only in the next plan: a running
    // graph goes on rendering the old chain until update() replaces it.
    for (auto& [id, other] : impl_->nodes) {
        if (other.inputKind == InputKind::Node && other.inputNode == node) {
            other.inputKind = InputKind::None;
            other.inputNode = 0;
        }
    }
    // The unit stays alive as long as a plan on the render thread holds it.
    impl_->nodes.erase(node);
    return kAudioOK;
}

// *outUnit is a plain pointer that gives the caller no ownership; the unit can go away once the
// node is removed and no plan holds it.
AudioStatus AudioGraph::nodeInfo(AudioNodeId node, AudioComponentDescription* outDescription,
                                 AudioUnit** outUnit) const {
    std::lock_guard lock(impl_->mutex);
    NodeRecord* record = impl_->findLocked(node);
    if (!record)
        return kGraphErrInvalidNode;
    if (outDescription)
        *outDescription = record->description;
    if (outUnit)
        *outUnit = record->unit.get();
    return kAudioOK;
}

uint32_t AudioGraph::nodeCount() const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<uint32_t>(impl_->nodes.size());
}

// Changes only the records, so the new route is heard after the next update() or start(). Format
// mismatches and loops over several nodes are not reported here but when the plan is built.
AudioStatus AudioGraph::connectNodeInput(AudioNodeId source, uint32_t sourceOutput, AudioNodeId destination,
                                         uint32_t destinationInput) {
    std::lock_guard lock(impl_->mutex);
    NodeRecord* from = impl_->findLocked(source);
    NodeRecord* to = impl_->findLocked(destination);
    if (!from || !to)
        return kGraphErrInvalidNode;
    if (sourceOutput != 0 || destinationInput != 0 || source == destination ||
        from->description.componentType == kUnitTypeOutput)
        return kGraphErrInvalidConnection;
    // One output feeds one input: a previous use of this output is dropped.
    for (auto& [id, other] : impl_->nodes) {
        // If node 2 feeds node 1 and is then connected to node 3, node 1 is left without input.
        // The target's own earlier input, node or callback, is overwritten below.
        if (other.inputKind == InputKind::Node && other.inputNode == source) {
            other.inputKind = InputKind::None;
            other.inputNode = 0;
        }
    }
    to->inputKind = InputKind::Node;
    to->inputNode = source;
    to->callback = {};
    return kAudioOK;
}

AudioStatus AudioGraph::disconnectNodeInput(AudioNodeId destination, uint32_t destinationInput) {
    std::lock_guard lock(impl_->mutex);
    NodeRecord* to = impl_->findLocked(destination);
    if (!to)
        return kGraphErrInvalidNode;
    if (destinationInput != 0)
        return kGraphErrInvalidConnection;
    to->inputKind = InputKind::None;
    to->inputNode = 0;
    to->callback = {};
    return kAudioOK;
}

AudioStatus AudioGraph::clearConnections() {
    std::lock_guard lock(impl_->mutex);
    for (auto& [id, record] : impl_->nodes) {
        record.inputKind = InputKind::None;
        record.inputNode = 0;
        record.callback = {};
    }
    return kAudioOK;
}

// Takes the place of a node connection on the same input. Once in a published plan, the procedure
// and its inputProcRefCon are used by the render thread, so both must stay valid until a plan
// without them is published and the cycles already started have ended, or until the graph is
// uninitialised.
AudioStatus AudioGraph::setNodeInputCallback(AudioNodeId node, uint32_t input,
                                             const RenderCallbackStruct& callback) {
    std::lock_guard lock(impl_->mutex);
    NodeRecord* record = impl_->findLocked(node);
    if (!record)
        return kGraphErrInvalidNode;
    if (input != 0 || !callback.inputProc)
        return kGraphErrInvalidConnection;
    record->inputKind = InputKind::Callback;
    record->inputNode = 0;
    record->callback = callback;
    return kAudioOK;
}

AudioStatus AudioGraph::initialize() {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->isOpen)
        return kGraphErrNotOpen;
    if (impl_->initialized)
        return kAudioOK;
    std::shared_ptr<Plan> plan;
    // Building first means that a graph that cannot render does not open the device. It also
    // proves that there is an output node, and addNode stores the device together with that node,
    // so the device pointer below is set.
    if (AudioStatus status = impl_->buildPlanLocked(&plan, true); status != kAudioOK)
        return status;
    if (AudioStatus status = impl_->device->open(impl_.get()); status != kAudioOK)
        return status;
    // Publishing follows a successful open, so a failed one leaves no plan behind. A render
    // arriving before this point finds a null pointer and outputs zeros.
    impl_->publishLocked(std::move(plan));
    impl_->initialized = true;
    return kAudioOK;
}

AudioStatus AudioGraph::uninitialize() {
    std::shared_ptr<OutputDevice> device;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->initialized)
            return kAudioOK;
        impl_->initialized = false;
        impl_->running.store(false, std::memory_order_release);
        device = impl_->device;
    }
    // Closing waits for the render thread, which may need the mutex for a control call from its
    // callback: so it happens outside the lock.
    if (device) {
        device->stop();
        device->close();
    }
    std::lock_guard lock(impl_->mutex);
    impl_->published.store(nullptr, std::memory_order_seq_cst);
    impl_->latestPlan.reset();
    impl_->retirement.collectAll();
    return kAudioOK;
}

bool AudioGraph::isInitialized() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->initialized;
}

AudioStatus AudioGraph::update(bool* outIsUpdated) {
    if (outIsUpdated)
        *outIsUpdated = false;
    std::lock_guard lock(impl_->mutex);
    if (!impl_->isOpen)
        return kGraphErrNotOpen;
    std::shared_ptr<Plan> plan;
    if (AudioStatus status = impl_->buildPlanLocked(&plan, impl_->initialized); status != kAudioOK)
        return status;
    if (!impl_->initialized)
        return kAudioOK;
    if (impl_->latestPlan && plan->sameAs(*impl_->latestPlan)) {
        impl_->retirement.collect();
        return kAudioOK;
    }
    impl_->publishLocked(std::move(plan));
    if (outIsUpdated)
        *outIsUpdated = true;
    return kAudioOK;
}

AudioStatus AudioGraph::start() {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->initialized)
        return kGraphErrNotInitialized;
    if (impl_->running.load(std::memory_order_acquire))
        return kAudioOK;
    std::shared_ptr<Plan> plan;
    // The plan is built again because nodes may have been edited since initialize() or the last
    // update(); an unchanged chain keeps the published plan.
    if (AudioStatus status = impl_->buildPlanLocked(&plan, true); status != kAudioOK)
        return status;
    if (!impl_->latestPlan || !plan->sameAs(*impl_->latestPlan))
        impl_->publishLocked(std::move(plan));
    if (AudioStatus status = impl_->device->start(); status != kAudioOK)
        return status;
    // Set only after the device has started, so a failed start can be tried again instead of
    // returning early as already running.
    impl_->running.store(true, std::memory_order_release);
    return kAudioOK;
}

AudioStatus AudioGraph::stop() {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->initialized || !impl_->running.load(std::memory_order_acquire))
        return kAudioOK;
    impl_->running.store(false, std::memory_order_release);
    AudioStatus status = impl_->device->stop();
    impl_->retirement.collect();
    return status;
}

// Reads the atomic without the mutex, so it does not wait for a control call in progress.
AudioStatus AudioGraph::isRunning(bool* outIsRunning) const {
    if (!outIsRunning)
        return kAudioErrInvalidPropertyValue;
    *outIsRunning = impl_->running.load(std::memory_order_acquire);
    return kAudioOK;
}

// The caller shares ownership, so the device object outlives removal of the output node for as
// long as the pointer is held. The result is null when there is no output node.
std::shared_ptr<OutputDevice> AudioGraph::outputDevice() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->device;
}

} // namespace ondabar::audio
