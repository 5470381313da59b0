#pragma once

// Media for the segment container tests, made by ffmpeg at test time in a temporary folder: a
// tone that rises in pitch, so that every position in it sounds different.

#include "DecodeHarness.h"
#include "tests/common/TempFolder.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace ondabar::audio::test {

class SegmentMedia {
public:
    // Runs ffmpeg on the chirp with `encode` (codec options, format, output name relative to the
    // folder); answers the output's path, empty on failure.
    std::string make(const std::string& encode, const std::string& output, double seconds = 6.0,
                     int sampleRate = 44100) {
        const std::string command = "cd '" + folder_.path().string() +
                                    "' && ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                                    "\"aevalsrc=0.5*sin(2*PI*(200+40*t)*t)|0.4*sin(2*PI*(300+30*t)*t):s=" +
                                    std::to_string(sampleRate) + ":d=" + std::to_string(seconds) + "\" " +
                                    encode + " '" + output + "'";
        if (std::system(command.c_str()) != 0)
            return {};
        return (folder_.path() / output).string();
    }
    std::vector<uint8_t> bytes(const std::string& name) const {
        return readFileBytes((folder_.path() / name).string());
    }
    std::string path(const std::string& name) const { return (folder_.path() / name).string(); }
    const std::filesystem::path& dir() const { return folder_.path(); }

private:
    ondabar::testing::TempFolder folder_{"ondabar-segments"};
};

} // namespace ondabar::audio::test
