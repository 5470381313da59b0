#include "platform/audio/ContainerParser.h"
#include "platform/audio/FlacParser.h"
#include "platform/audio/Fmp4Parser.h"
#include "platform/audio/Mp4Parser.h"
#include "platform/audio/OggParser.h"
#include "platform/audio/TsParser.h"

#include "platform/audio/Ac3Parser.h"
#include "platform/audio/AdtsParser.h"
#include "platform/audio/AiffParser.h"
#include "platform/audio/CafParser.h"
#include "platform/audio/Mp3Parser.h"
#include "platform/audio/WavParser.h"

#include "platform/Log.h"

#include <algorithm>
#include <vector>

namespace ondabar::audio {

// The container parsers the stream chooses from, one line each: name, the file type hints that
// choose it, its signature sniffer (formats with a fixed magic at the start) or its sync sniffer
// (formats found by a frame sync word), and its factory. Signature formats are tried in this
// order; sync formats in this order at every byte position.
std::span<const ContainerParserEntry> containerParsers() {
    // clang-format off
    static const std::vector<ContainerParserEntry> entries = {
        {"wav", {kFileTypeWAVE}, &WavParser::sniff, nullptr, &makeContainerParser<WavParser>},
        {"aiff", {kFileTypeAIFF, kFileTypeAIFC}, &AiffParser::sniff, nullptr, &makeContainerParser<AiffParser>},
        {"caf", {kFileTypeCAF}, &CafParser::sniff, nullptr, &makeContainerParser<CafParser>},
        {"mp3", {kFileTypeMP3, kFileTypeMP2, kFileTypeMP1}, nullptr, &Mp3Parser::sniff, &makeContainerParser<Mp3Parser>},
        {"adts", {kFileTypeADTS}, nullptr, &AdtsParser::sniff, &makeContainerParser<AdtsParser>},
        {"ac3", {kFileTypeAC3}, nullptr, &Ac3Parser::sniff, &makeContainerParser<Ac3Parser>},
        // Further containers are listed below this line.
        {"mpegts", {kFileTypeMPEG2TS, 0}, sniffMpegTs, nullptr, makeContainerParser<TsParser>},
        // Before "mp4": a fragmented file starts like any MP4 file.
        {"fmp4", {kFileTypeMPEG4, 0}, sniffFragmentedMp4, nullptr, makeContainerParser<Fmp4Parser>},
        {"mp4",
         {kFileTypeM4A, kFileTypeMPEG4, kFileType3GP, kFileType3GP2, 0},
         sniffMp4,
         nullptr,
         makeContainerParser<Mp4Parser>},
        {"flac", {kFileTypeFLAC, 0}, sniffFlac, nullptr, makeContainerParser<FlacParser>},
        {"ogg", {kFileTypeOgg, 0}, sniffOgg, nullptr, makeContainerParser<OggParser>},
    };
    // clang-format on
    return entries;
}

} // namespace ondabar::audio

namespace ondabar::audio {

void ParserOutput::setPacketTableInfo(StreamPacketTableInfo info, int64_t totalFrames, const char* parser) {
    if (totalFrames > 0) {
        const StreamPacketTableInfo claimed = info;
        info.primingFrames = static_cast<int32_t>(std::clamp<int64_t>(info.primingFrames, 0, totalFrames));
        const int64_t afterPriming = totalFrames - info.primingFrames;
        info.remainderFrames =
            static_cast<int32_t>(std::clamp<int64_t>(info.remainderFrames, 0, afterPriming));
        const int64_t room = afterPriming - info.remainderFrames;
        info.validFrames = info.validFrames > 0 ? std::min(info.validFrames, room) : room;
        if (claimed.primingFrames != info.primingFrames || claimed.remainderFrames != info.remainderFrames ||
            claimed.validFrames > info.validFrames)
            logf("AudioFileStream: %s: the gapless figures (priming %d, remainder %d, valid %lld frames) "
                 "claim more than the stream's %lld frames; cut to fit",
                 parser, claimed.primingFrames, claimed.remainderFrames,
                 static_cast<long long>(claimed.validFrames), static_cast<long long>(totalFrames));
    }
    setPacketTableInfo(info);
}

} // namespace ondabar::audio
