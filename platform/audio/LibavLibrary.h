#pragma once

// The FFmpeg libraries (libavutil, libswresample, libavcodec), opened at run time by the sonames
// the build found, the first time a stream needs one of their decoders. Nothing links them: a
// process that plays only MPEG audio and linear PCM never maps them, nor the dozens of libraries
// they depend on.
//
// Every function the decoders call is resolved once, at the first load; a missing library or
// function makes that load fail as a whole, with the reason kept for the converter's log line.
// Loading is thread-safe; the table is immutable once loaded and stays valid for the life of the
// process.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <memory>
#include <string>

namespace ondabar::audio {

struct LibavApi {
    // libavutil
    decltype(&::av_log_set_level) log_set_level = nullptr;
    decltype(&::av_strerror) strerror = nullptr;
    decltype(&::av_mallocz) mallocz = nullptr;
    decltype(&::av_frame_alloc) frame_alloc = nullptr;
    decltype(&::av_frame_free) frame_free = nullptr;
    decltype(&::av_frame_unref) frame_unref = nullptr;
    decltype(&::av_channel_layout_default) channel_layout_default = nullptr;
    decltype(&::av_channel_layout_copy) channel_layout_copy = nullptr;
    decltype(&::av_channel_layout_compare) channel_layout_compare = nullptr;
    decltype(&::av_channel_layout_uninit) channel_layout_uninit = nullptr;
    // libswresample
    decltype(&::swr_alloc_set_opts2) swr_alloc_set_opts2 = nullptr;
    decltype(&::swr_set_matrix) swr_set_matrix = nullptr;
    decltype(&::swr_init) swr_init = nullptr;
    decltype(&::swr_free) swr_free = nullptr;
    decltype(&::swr_convert) swr_convert = nullptr;
    decltype(&::swr_get_out_samples) swr_get_out_samples = nullptr;
    // libavcodec
    decltype(&::avcodec_find_decoder) find_decoder = nullptr;
    decltype(&::avcodec_alloc_context3) alloc_context3 = nullptr;
    decltype(&::avcodec_free_context) free_context = nullptr;
    decltype(&::avcodec_open2) open2 = nullptr;
    decltype(&::avcodec_send_packet) send_packet = nullptr;
    decltype(&::avcodec_receive_frame) receive_frame = nullptr;
    decltype(&::avcodec_flush_buffers) flush_buffers = nullptr;
    decltype(&::av_packet_alloc) packet_alloc = nullptr;
    decltype(&::av_packet_free) packet_free = nullptr;
    decltype(&::av_parser_init) parser_init = nullptr;
    decltype(&::av_parser_parse2) parser_parse2 = nullptr;
    decltype(&::av_parser_close) parser_close = nullptr;
};

struct LibavSonames {
    std::string avutil;
    std::string swresample;
    std::string avcodec;
};

// The sonames the build found.
LibavSonames configuredLibavSonames();

// Loads the three libraries by `sonames` and resolves a table; null on failure, with `error`
// naming the library or function that is missing. The libraries are never closed again; the
// dynamic linker shares what is already mapped. The converter uses libav() instead.
std::unique_ptr<const LibavApi> loadLibav(const LibavSonames& sonames, std::string& error);

// The process-wide table: loaded on the first call, by the configured sonames (or those given to
// overrideLibavSonames before that call). Null when the libraries cannot be loaded; `error` then
// says why, on every call.
const LibavApi* libav(std::string& error);

// Makes the process-wide loader open other libraries. Only before its first load; for tests of
// the missing-library path and for diagnostics.
void overrideLibavSonames(const LibavSonames& sonames);

} // namespace ondabar::audio
