#include "platform/audio/ContainerParser.h"

#include <vector>

namespace ondabar::audio {

// The container parsers the stream chooses from, one line each: name, the file type hints that
// choose it, its signature sniffer (formats with a fixed magic at the start) or its sync sniffer
// (formats found by a frame sync word), and its factory. Signature formats are tried in this
// order; sync formats in this order at every byte position.
std::span<const ContainerParserEntry> containerParsers() {
    static const std::vector<ContainerParserEntry> entries = {
        // Further containers are listed below this line.
    };
    return entries;
}

} // namespace ondabar::audio
