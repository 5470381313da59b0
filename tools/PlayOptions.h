#pragma once

#include "platform/output/OutputDevices.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondabar::play {

// The command line of ondabar-play.
struct PlayOptions {
    std::vector<std::string> urls;      // arguments in order; plain paths already turned into file URLs
    std::vector<std::string> arguments; // the same items as given, for the messages about them
    std::optional<audio::OutputSelection> output; // --output (with --fast); none: the default device
    bool fast = false;
    bool eventsJsonl = false;
    std::optional<double> seekSeconds;
    std::optional<float> volume;
    std::string recordFolder;                   // --record DIR; empty: no recording
    std::vector<float> eqBands;                 // Hz, at most 24
    std::vector<std::pair<int, float>> gainsDb; // band index, dB
    bool mixer = false;
    bool meter = false;
    double giveUpAfterSeconds = 30;
    bool verbose = false;
    bool help = false;
    bool version = false;
};

struct ParseResult {
    std::optional<PlayOptions> options; // empty on a usage error
    std::string error;                  // what was wrong, for the usage message
};

ParseResult parsePlayOptions(const std::vector<std::string_view>& args);

// A URL for a command-line argument: URLs (scheme "://") are kept; paths become absolute file
// URLs with the path percent-encoded.
std::string urlForArgument(std::string_view argument);

// Whether playing `options` may open an HTTP stream: any URL that is not a file URL (a file can
// still be a playlist that leads to one; that open then loads the HTTP stack itself).
bool mayOpenHttp(const PlayOptions& options);

std::string usageText();

} // namespace ondabar::play
