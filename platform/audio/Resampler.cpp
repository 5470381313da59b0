#include "platform/audio/Resampler.h"

#include "platform/LazyLibrary.h"
#include "platform/SharedLibrary.h"
#include "platform/audio/LibrarySonames.h"

#include <soxr.h>

#include <cmath>
#include <memory>

namespace ondabar::audio {
namespace {

// The functions of libsoxr the resampler uses, resolved once.
struct SoxrApi {
    decltype(&::soxr_create) create = nullptr;
    decltype(&::soxr_process) process = nullptr;
    decltype(&::soxr_clear) clear = nullptr;
    decltype(&::soxr_delete) destroy = nullptr;
    decltype(&::soxr_io_spec) ioSpec = nullptr;
    decltype(&::soxr_quality_spec) qualitySpec = nullptr;
    decltype(&::soxr_runtime_spec) runtimeSpec = nullptr;
};

std::unique_ptr<const SoxrApi> loadSoxr(const std::string& soname, std::string& error) {
    std::string reason;
    const SharedLibrary library = SharedLibrary::open(soname.c_str(), reason);
    auto api = std::make_unique<SoxrApi>();
    SoxrApi& a = *api;
    const bool ok = library.isOpen() && library.resolve("soxr_create", a.create, reason) &&
                    library.resolve("soxr_process", a.process, reason) &&
                    library.resolve("soxr_clear", a.clear, reason) &&
                    library.resolve("soxr_delete", a.destroy, reason) &&
                    library.resolve("soxr_io_spec", a.ioSpec, reason) &&
                    library.resolve("soxr_quality_spec", a.qualitySpec, reason) &&
                    library.resolve("soxr_runtime_spec", a.runtimeSpec, reason);
    if (!ok) {
        error = reason.empty() ? "cannot load " + soname : reason;
        return nullptr;
    }
    return api;
}

const SoxrApi* soxr(std::string& error) {
    return LazyLibrary<SoxrApi>::processWide(kLibsoxrSoname, &loadSoxr).get(error);
}

constexpr double kMaxRate = 1'000'000.0;
constexpr unsigned kLog2DftSize = 8;
constexpr uint32_t kMaxChannels = 64;

} // namespace

struct Resampler::Handle {
    const SoxrApi* api = nullptr; // the process-wide table, valid for the life of the process
    soxr_t soxr = nullptr;
};

bool Resampler::isAvailable(std::string& error) {
    return soxr(error) != nullptr;
}

std::unique_ptr<Resampler> Resampler::create(double inputRate, double outputRate, uint32_t channels,
                                             std::string& error) {
    if (!std::isfinite(inputRate) || !std::isfinite(outputRate) || inputRate < 1.0 || outputRate < 1.0 ||
        inputRate > kMaxRate || outputRate > kMaxRate || channels == 0 || channels > kMaxChannels) {
        error = "unusable rates or channel count";
        return nullptr;
    }
    const SoxrApi* loaded = soxr(error);
    if (!loaded)
        return nullptr;
    const SoxrApi& api = *loaded;
    const soxr_io_spec_t io = api.ioSpec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = api.qualitySpec(SOXR_HQ, 0);
    // One thread (the caller's), and small transform blocks: the library then holds back a few
    // milliseconds of audio at a time instead of tens (a player that never flushes at an item's
    // end loses what is held), at the same precision and about the same speed.
    soxr_runtime_spec_t runtime = api.runtimeSpec(1);
    runtime.log2_min_dft_size = kLog2DftSize;
    runtime.log2_large_dft_size = kLog2DftSize;
    soxr_error_t failure = nullptr;
    soxr_t made = api.create(inputRate, outputRate, channels, &failure, &io, &quality, &runtime);
    if (!made || failure) {
        error = failure ? failure : "the resampler cannot be made";
        if (made)
            api.destroy(made);
        return nullptr;
    }
    auto* handle = new Handle{loaded, made};
    return std::unique_ptr<Resampler>(new Resampler(handle, inputRate, outputRate, channels));
}

Resampler::Resampler(Handle* handle, double inputRate, double outputRate, uint32_t channels)
    : handle_(handle)
    , inputRate_(inputRate)
    , outputRate_(outputRate)
    , channels_(channels) {}

Resampler::~Resampler() {
    handle_->api->destroy(handle_->soxr);
    delete handle_;
}

size_t Resampler::process(const float* input, size_t inputFrames, size_t& consumedFrames, float* output,
                          size_t outputCapacityFrames) {
    consumedFrames = 0;
    if (flushing_)
        reset();
    if (inputFrames == 0 || outputCapacityFrames == 0)
        return 0;
    size_t produced = 0;
    // A null input would mean the end of the stream to the library.
    if (handle_->api->process(handle_->soxr, input, inputFrames, &consumedFrames, output,
                              outputCapacityFrames, &produced) != nullptr) {
        consumedFrames = inputFrames; // a failing resampler drops its input rather than stall
        return 0;
    }
    return produced;
}

size_t Resampler::flush(float* output, size_t outputCapacityFrames) {
    if (outputCapacityFrames == 0)
        return 0;
    flushing_ = true;
    size_t produced = 0;
    if (handle_->api->process(handle_->soxr, nullptr, 0, nullptr, output, outputCapacityFrames, &produced) !=
        nullptr)
        produced = 0;
    if (produced == 0)
        reset();
    return produced;
}

void Resampler::reset() {
    handle_->api->clear(handle_->soxr);
    flushing_ = false;
}

} // namespace ondabar::audio
