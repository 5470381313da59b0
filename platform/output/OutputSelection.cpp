#include "platform/Log.h"
#include "platform/output/NullOutput.h"
#include "platform/output/OutputDevice.h"
#include "platform/output/WavFileOutput.h"
#ifdef ONDABAR_HAVE_PULSE
#include "platform/output/PulseOutput.h"
#endif

#include <cstdlib>

namespace ondabar::audio {

std::optional<OutputSelection> parseOutputSelection(std::string_view text) {
    OutputSelection selection;
    constexpr std::string_view kFast = ",fast";
    if (text.size() >= kFast.size() && text.substr(text.size() - kFast.size()) == kFast) {
        selection.fast = true;
        text.remove_suffix(kFast.size());
    }
    if (text == "pulse") {
        if (selection.fast)
            return std::nullopt; // a sound server plays in real time
        selection.kind = OutputSelection::Kind::Pulse;
    } else if (text == "null") {
        selection.kind = OutputSelection::Kind::Null;
    } else if (text.starts_with("wav:") && text.size() > 4) {
        selection.kind = OutputSelection::Kind::Wav;
        selection.path = std::string(text.substr(4));
    } else {
        return std::nullopt;
    }
    return selection;
}

std::shared_ptr<OutputDevice> makeOutputDevice(const OutputSelection& selection) {
    switch (selection.kind) {
    case OutputSelection::Kind::Null:
        return std::make_shared<NullOutput>(1024, selection.fast);
    case OutputSelection::Kind::Wav:
        return std::make_shared<WavFileOutput>(selection.path, selection.fast);
    case OutputSelection::Kind::Pulse:
#ifdef ONDABAR_HAVE_PULSE
        return std::make_shared<PulseOutput>();
#else
        logf("OutputDevice: built without sound-server support; using the null output");
        return std::make_shared<NullOutput>();
#endif
    }
    return nullptr;
}

std::shared_ptr<OutputDevice> makeDefaultOutputDevice() {
    if (const char* env = std::getenv("ONDABAR_AUDIO_OUTPUT"); env && *env) {
        if (auto selection = parseOutputSelection(env))
            return makeOutputDevice(*selection);
        logf("OutputDevice: ignoring ONDABAR_AUDIO_OUTPUT=%s (expected pulse, null or wav:PATH, optionally "
             ",fast)",
             env);
    }
    if (soundServerAnswers())
        return makeOutputDevice(OutputSelection{});
    logf("OutputDevice: no sound server answers; using the null output");
    return std::make_shared<NullOutput>();
}

#ifndef ONDABAR_HAVE_PULSE
bool soundServerAnswers(int) {
    return false;
}
#endif

} // namespace ondabar::audio
