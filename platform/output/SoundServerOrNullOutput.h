#pragma once

// The default device without a selection: the desktop sound server's output until its first
// connection attempt finds no server, then a null output in its place. Neither making nor opening
// it waits for the sound server: opening starts the one connection, which is also the probe; when
// it finds no server, the device logs one line (kNoSoundServerLine) and hands its render source
// to a null output, which then follows the run state asked for so far (until then nothing
// renders). Its name() is "pulse" until such a fallback, then "null".
//
// Without sound-server support in the build it is the null output, with the same line logged.

#include "platform/output/OutputDevice.h"

#include <memory>

namespace ondabar::audio {

inline constexpr const char* kNoSoundServerLine =
    "OutputDevice: no sound server answers; using the null output";

std::shared_ptr<OutputDevice> makeSoundServerOrNullOutput();

} // namespace ondabar::audio
