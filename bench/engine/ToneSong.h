#pragma once

// The engine benches' song: a 128 kbps stereo MP3 of a slowly rising tone, made by the ffmpeg tool.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ondabar::bench {

// Writes `seconds` of the tone to `path`; false (and a line on stderr) when ffmpeg fails.
inline bool makeToneSong(const std::string& path, int seconds) {
    const std::string make = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                             "\"aevalsrc=0.5*sin(2*PI*(220+5*t)*t):s=44100:d=" +
                             std::to_string(seconds) + "\" -ac 2 -b:a 128k '" + path + "'";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg failed\n");
        return false;
    }
    return true;
}

} // namespace ondabar::bench
