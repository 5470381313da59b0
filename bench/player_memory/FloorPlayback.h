#pragma once

// What the floor programs play with: one libcurl transfer of an MP3 URL decoded by libmpg123 and
// written to one PulseAudio stream, nothing else. bench/player_memory's floor runs it alone,
// bench/tray's inside a Qt Widgets application.

#include <curl/curl.h>
#include <mpg123.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <string>
#include <vector>

namespace floorplayback {

struct Playback {
    mpg123_handle* decoder = nullptr;
    pa_simple* stream = nullptr;
    std::vector<unsigned char> pcm = std::vector<unsigned char>(64 * 1024);
};

inline size_t onBytes(char* data, size_t size, size_t count, void* user) {
    auto& playback = *static_cast<Playback*>(user);
    const size_t bytes = size * count;
    int result = mpg123_feed(playback.decoder, reinterpret_cast<unsigned char*>(data), bytes);
    while (result == MPG123_OK || result == MPG123_NEW_FORMAT) {
        size_t done = 0;
        result = mpg123_read(playback.decoder, playback.pcm.data(), playback.pcm.size(), &done);
        if (done > 0 && pa_simple_write(playback.stream, playback.pcm.data(), done, nullptr) < 0)
            return 0;
    }
    return result == MPG123_NEED_MORE ? bytes : 0;
}

// Plays `url` to its end and waits until the sound server has played it; on failure `error` says
// what could not be set up or what ended the transfer.
inline bool play(const char* url, std::string& error) {
    Playback playback;
    int code = 0;
    playback.decoder = mpg123_new(nullptr, &code);
    if (!playback.decoder ||
        mpg123_param(playback.decoder, MPG123_FLAGS, MPG123_FORCE_STEREO, 0) != MPG123_OK ||
        mpg123_open_feed(playback.decoder) != MPG123_OK) {
        error = "no MP3 decoder";
        mpg123_delete(playback.decoder);
        return false;
    }
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 44100, 2};
    playback.stream =
        pa_simple_new(nullptr, "floor", PA_STREAM_PLAYBACK, nullptr, "floor", &spec, nullptr, nullptr, &code);
    if (!playback.stream) {
        error = pa_strerror(code);
        mpg123_delete(playback.decoder);
        return false;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* transfer = curl_easy_init();
    curl_easy_setopt(transfer, CURLOPT_URL, url);
    curl_easy_setopt(transfer, CURLOPT_WRITEFUNCTION, onBytes);
    curl_easy_setopt(transfer, CURLOPT_WRITEDATA, &playback);
    const CURLcode result = curl_easy_perform(transfer);
    if (result != CURLE_OK)
        error = curl_easy_strerror(result);
    curl_easy_cleanup(transfer);
    pa_simple_drain(playback.stream, nullptr);
    pa_simple_free(playback.stream);
    mpg123_delete(playback.decoder);
    return result == CURLE_OK;
}

} // namespace floorplayback
