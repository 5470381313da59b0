// The memory floor of the player's own dependencies: one libcurl transfer of an MP3 URL decoded
// by libmpg123 and written to one PulseAudio stream, nothing else. bench/player_memory/run.sh
// measures it next to ondabar-play, so "our own" memory is what ondabar-play holds beyond this.
//
//   player_memory_floor URL
#include "bench/player_memory/FloorPlayback.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s URL\n", argv[0]);
        return 2;
    }
    std::string error;
    if (!floorplayback::play(argv[1], error)) {
        std::fprintf(stderr, "floor: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
