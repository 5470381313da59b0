#include "platform/audio/LibavLibrary.h"

#include "platform/LazyLibrary.h"
#include "platform/SharedLibrary.h"
#include "platform/audio/LibrarySonames.h"

#include <memory>

namespace ondabar::audio {
LibavSonames configuredLibavSonames() {
    return {kLibavutilSoname, kLibswresampleSoname, kLibavcodecSoname};
}

std::unique_ptr<const LibavApi> loadLibav(const LibavSonames& sonames, std::string& error) {
    const SharedLibrary avutil = SharedLibrary::open(sonames.avutil.c_str(), error);
    if (!avutil.isOpen())
        return nullptr;
    const SharedLibrary swresample = SharedLibrary::open(sonames.swresample.c_str(), error);
    if (!swresample.isOpen())
        return nullptr;
    const SharedLibrary avcodec = SharedLibrary::open(sonames.avcodec.c_str(), error);
    if (!avcodec.isOpen())
        return nullptr;
    auto api = std::make_unique<LibavApi>();
    LibavApi& a = *api;
    // The && chain stops at the first function that does not resolve, so `error` is left with that
    // failure and the partly filled table is dropped with `api`. A new entry needs a member in
    // LibavApi and a line here, asked of the library that exports it.
    const bool ok = avutil.resolve("av_log_set_level", a.log_set_level, error) &&
                    avutil.resolve("av_strerror", a.strerror, error) &&
                    avutil.resolve("av_mallocz", a.mallocz, error) &&
                    avutil.resolve("av_frame_alloc", a.frame_alloc, error) &&
                    avutil.resolve("av_frame_free", a.frame_free, error) &&
                    avutil.resolve("av_frame_unref", a.frame_unref, error) &&
                    avutil.resolve("av_channel_layout_default", a.channel_layout_default, error) &&
                    avutil.resolve("av_channel_layout_copy", a.channel_layout_copy, error) &&
                    avutil.resolve("av_channel_layout_compare", a.channel_layout_compare, error) &&
                    avutil.resolve("av_channel_layout_uninit", a.channel_layout_uninit, error) &&
                    swresample.resolve("swr_alloc_set_opts2", a.swr_alloc_set_opts2, error) &&
                    swresample.resolve("swr_set_matrix", a.swr_set_matrix, error) &&
                    swresample.resolve("swr_init", a.swr_init, error) &&
                    swresample.resolve("swr_free", a.swr_free, error) &&
                    swresample.resolve("swr_convert", a.swr_convert, error) &&
                    swresample.resolve("swr_get_out_samples", a.swr_get_out_samples, error) &&
                    avcodec.resolve("avcodec_find_decoder", a.find_decoder, error) &&
                    avcodec.resolve("avcodec_alloc_context3", a.alloc_context3, error) &&
                    avcodec.resolve("avcodec_free_context", a.free_context, error) &&
                    avcodec.resolve("avcodec_open2", a.open2, error) &&
                    avcodec.resolve("avcodec_send_packet", a.send_packet, error) &&
                    avcodec.resolve("avcodec_receive_frame", a.receive_frame, error) &&
                    avcodec.resolve("avcodec_flush_buffers", a.flush_buffers, error) &&
                    avcodec.resolve("av_packet_alloc", a.packet_alloc, error) &&
                    avcodec.resolve("av_packet_free", a.packet_free, error) &&
                    avcodec.resolve("av_parser_init", a.parser_init, error) &&
                    avcodec.resolve("av_parser_parse2", a.parser_parse2, error) &&
                    avcodec.resolve("av_parser_close", a.parser_close, error);
    if (!ok)
        return nullptr;
    // libav's own messages would go to stderr; the converter logs what matters itself.
    a.log_set_level(AV_LOG_QUIET);
    // The libraries stay open for the life of the process (they are never closed).
    return api;
}

namespace {

LazyLibrary<LibavApi, LibavSonames>& processLibav() {
    return LazyLibrary<LibavApi, LibavSonames>::processWide(configuredLibavSonames(), &loadLibav);
}

} // namespace

const LibavApi* libav(std::string& error) {
    return processLibav().get(error);
}

void overrideLibavSonames(const LibavSonames& sonames) {
    processLibav().overrideNames(sonames);
}

} // namespace ondabar::audio
