#include "platform/output/OutputDevices.h"

#include "platform/Log.h"
#include "platform/output/NullOutput.h"
#include "platform/output/SoundServerOrNullOutput.h"
#include "platform/output/WavFileOutput.h"
#ifdef ONDABAR_HAVE_PULSE
#include "platform/output/PulseOutput.h"
#endif

#include <cstdlib>

namespace ondabar::audio {

namespace {

std::shared_ptr<OutputDevice> makePulse(const OutputSelection&) {
#ifdef ONDABAR_HAVE_PULSE
    return std::make_shared<PulseOutput>();
#else
    noticef("OutputDevice: built without sound-server support; using the null output");
    return std::make_shared<NullOutput>();
#endif
}

std::shared_ptr<OutputDevice> makeNull(const OutputSelection& selection) {
    return std::make_shared<NullOutput>(1024, selection.fast);
}

std::shared_ptr<OutputDevice> makeWav(const OutputSelection& selection) {
    return std::make_shared<WavFileOutput>(selection.path, selection.fast);
}

// A sound server plays in real time; the null and WAV outputs may be paced or offline.
constexpr OutputDeviceKind kOutputDevices[] = {
    {"pulse", false, false, "pulse", makePulse},
    {"null", false, true, "null", makeNull},
    {"wav", true, true, "wav:PATH", makeWav},
};

std::vector<std::string_view> fieldOfRows(std::string_view OutputDeviceKind::*field,
                                          OutputDevicesListed which) {
    std::vector<std::string_view> words;
    for (const OutputDeviceKind& kind : kOutputDevices)
        if (kind.supportsFast || which == OutputDevicesListed::All)
            words.push_back(kind.*field);
    return words;
}

} // namespace

std::span<const OutputDeviceKind> outputDeviceKinds() {
    return kOutputDevices;
}

std::optional<OutputSelection> parseOutputDevice(std::string_view text) {
    for (const OutputDeviceKind& kind : kOutputDevices) {
        if (!kind.takesPath) {
            if (text == kind.name)
                return OutputSelection{&kind, {}, false};
            continue;
        }
        if (text.size() > kind.name.size() + 1 && text.starts_with(kind.name) &&
            text[kind.name.size()] == ':')
            return OutputSelection{&kind, std::string(text.substr(kind.name.size() + 1)), false};
    }
    return std::nullopt;
}

std::optional<OutputSelection> parseOutputSelection(std::string_view text) {
    constexpr std::string_view kFast = ",fast";
    const bool fast = text.ends_with(kFast);
    if (fast)
        text.remove_suffix(kFast.size());
    auto selection = parseOutputDevice(text);
    if (!selection || (fast && !selection->device->supportsFast))
        return std::nullopt;
    selection->fast = fast;
    return selection;
}

std::shared_ptr<OutputDevice> makeOutputDevice(const OutputSelection& selection) {
    return selection.device ? selection.device->make(selection) : nullptr;
}

std::shared_ptr<OutputDevice> makeDefaultOutputDevice() {
    if (const char* env = std::getenv("ONDABAR_AUDIO_OUTPUT"); env && *env) {
        if (auto selection = parseOutputSelection(env))
            return makeOutputDevice(*selection);
        noticef("OutputDevice: ignoring ONDABAR_AUDIO_OUTPUT=%s (expected %s, optionally ,fast)", env,
                listedWords(outputDeviceUsages()).c_str());
    }
    return makeSoundServerOrNullOutput();
}

std::vector<std::string_view> outputDeviceUsages(OutputDevicesListed which) {
    return fieldOfRows(&OutputDeviceKind::usage, which);
}

std::vector<std::string_view> outputDeviceNames(OutputDevicesListed which) {
    return fieldOfRows(&OutputDeviceKind::name, which);
}

std::string listedWords(const std::vector<std::string_view>& words, std::string_view separator,
                        std::string_view lastSeparator, std::string_view prefix) {
    std::string text;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0)
            text += i + 1 == words.size() ? lastSeparator : separator;
        text += prefix;
        text += words[i];
    }
    return text;
}

} // namespace ondabar::audio
