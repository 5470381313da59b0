// The memory floor of the player's own dependencies: one libcurl transfer of an MP3 URL decoded
// by libmpg123 and written to one PulseAudio stream, nothing else. bench/player_memory/run.sh
// measures it next to ondabar-play, so "our own" memory is what ondabar-play holds beyond this.
//
//   player_memory_floor URL
#include <curl/curl.h>
#include <mpg123.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <cstdio>
#include <vector>

namespace {

struct Floor {
    mpg123_handle* decoder = nullptr;
    pa_simple* stream = nullptr;
    std::vector<unsigned char> pcm = std::vector<unsigned char>(64 * 1024);
};

size_t onBytes(char* data, size_t size, size_t count, void* user) {
    auto& floor = *static_cast<Floor*>(user);
    const size_t bytes = size * count;
    int result = mpg123_feed(floor.decoder, reinterpret_cast<unsigned char*>(data), bytes);
    while (result == MPG123_OK || result == MPG123_NEW_FORMAT) {
        size_t done = 0;
        result = mpg123_read(floor.decoder, floor.pcm.data(), floor.pcm.size(), &done);
        if (done > 0 && pa_simple_write(floor.stream, floor.pcm.data(), done, nullptr) < 0)
            return 0;
    }
    return result == MPG123_NEED_MORE ? bytes : 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s URL\n", argv[0]);
        return 2;
    }
    Floor floor;
    int error = 0;
    floor.decoder = mpg123_new(nullptr, &error);
    if (!floor.decoder || mpg123_param(floor.decoder, MPG123_FLAGS, MPG123_FORCE_STEREO, 0) != MPG123_OK ||
        mpg123_open_feed(floor.decoder) != MPG123_OK) {
        std::fprintf(stderr, "floor: no MP3 decoder\n");
        return 1;
    }
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 44100, 2};
    floor.stream = pa_simple_new(nullptr, "floor", PA_STREAM_PLAYBACK, nullptr, "floor", &spec, nullptr,
                                 nullptr, &error);
    if (!floor.stream) {
        std::fprintf(stderr, "floor: %s\n", pa_strerror(error));
        return 1;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* transfer = curl_easy_init();
    curl_easy_setopt(transfer, CURLOPT_URL, argv[1]);
    curl_easy_setopt(transfer, CURLOPT_WRITEFUNCTION, onBytes);
    curl_easy_setopt(transfer, CURLOPT_WRITEDATA, &floor);
    const CURLcode code = curl_easy_perform(transfer);
    if (code != CURLE_OK)
        std::fprintf(stderr, "floor: %s\n", curl_easy_strerror(code));
    curl_easy_cleanup(transfer);
    pa_simple_drain(floor.stream, nullptr);
    pa_simple_free(floor.stream);
    mpg123_delete(floor.decoder);
    return code == CURLE_OK ? 0 : 1;
}
