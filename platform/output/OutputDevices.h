#pragma once

// The output devices a user can select by name, one row each: the environment variable
// ONDABAR_AUDIO_OUTPUT and `ondabar-play --output` parse their text against this table and make
// the device through its row, and their usage texts list its rows. A selection is the device's
// name, "NAME:PATH" for a device that takes a path, and in the environment's form optionally
// followed by ",fast" (render as fast as the graph can, not in real time) for a device that can.

#include "platform/output/OutputDevice.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondabar::audio {

struct OutputSelection;

struct OutputDeviceKind {
    std::string_view name;  // what a selection names: "pulse", "null", "wav"
    bool takesPath;         // selected as "NAME:PATH", with a path of at least one character
    bool supportsFast;      // may render faster than real time (",fast", `ondabar-play --fast`)
    std::string_view usage; // the form usage texts show: "wav:PATH"
    // Makes the device (not opened). Never null.
    std::shared_ptr<OutputDevice> (*make)(const OutputSelection& selection);
};

// Which device to use, as parsed: its row, its path (for a row that takes one) and whether it
// renders as fast as it can.
struct OutputSelection {
    const OutputDeviceKind* device = nullptr;
    std::string path;
    bool fast = false;
};

// The rows, in the order usage texts list them.
std::span<const OutputDeviceKind> outputDeviceKinds();

// "NAME" or "NAME:PATH" as a row says; nullopt when no row matches.
std::optional<OutputSelection> parseOutputDevice(std::string_view text);
// The same, optionally followed by ",fast" for a row that supports it (the environment's form).
std::optional<OutputSelection> parseOutputSelection(std::string_view text);

// Makes the selected device (not opened); nullptr for a selection without a device.
std::shared_ptr<OutputDevice> makeOutputDevice(const OutputSelection& selection);

// The default device: the selection in the environment variable ONDABAR_AUDIO_OUTPUT when it is
// set (a malformed value is logged and ignored); otherwise the sound server, falling back to the
// null output (SoundServerOrNullOutput.h).
std::shared_ptr<OutputDevice> makeDefaultOutputDevice();

// For usage texts: the rows' usage forms ("wav:PATH") or names, of every row or only of those
// that can render faster than real time, in table order.
enum class OutputDevicesListed { All, FastOnly };
std::vector<std::string_view> outputDeviceUsages(OutputDevicesListed which = OutputDevicesListed::All);
std::vector<std::string_view> outputDeviceNames(OutputDevicesListed which = OutputDevicesListed::All);
// Words as a sentence lists them ("pulse, null or wav:PATH"), or with another separator and last
// separator ("pulse|null|wav:PATH"); every word preceded by `prefix` ("--output null or --output
// wav:PATH").
std::string listedWords(const std::vector<std::string_view>& words, std::string_view separator = ", ",
                        std::string_view lastSeparator = " or ", std::string_view prefix = "");

} // namespace ondabar::audio
