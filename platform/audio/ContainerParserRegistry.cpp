#include "platform/audio/ContainerFileTypes.h"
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

// The container parsers the stream chooses from, one row each: name, its signature sniffer
// (formats with a fixed magic at the start) or its sync sniffer (formats found by a frame sync
// word), its factory, and the file types that choose it with their extensions and media types.
// Signature formats are tried in this order; sync formats in this order at every byte position.
std::span<const ContainerParserEntry> containerParsers() {
    // clang-format off
    static const std::vector<ContainerParserEntry> entries = {
        {"wav", &WavParser::sniff, nullptr, &makeContainerParser<WavParser>,
         {{kFileTypeWAVE, "wav", "audio/wav audio/x-wav audio/vnd.wav"}}},
        {"aiff", &AiffParser::sniff, nullptr, &makeContainerParser<AiffParser>,
         {{kFileTypeAIFF, "aiff aif", "audio/aiff"}, {kFileTypeAIFC, "aifc", "audio/aifc"}}},
        {"caf", &CafParser::sniff, nullptr, &makeContainerParser<CafParser>,
         {{kFileTypeCAF, "caf", "audio/x-caf audio/caf"}}},
        {"mp3", nullptr, &Mp3Parser::sniff, &makeContainerParser<Mp3Parser>,
         {{kFileTypeMP3, "mp3", "audio/mpeg audio/mp3 audio/mpg"}, {kFileTypeMP2}, {kFileTypeMP1}}},
        {"adts", nullptr, &AdtsParser::sniff, &makeContainerParser<AdtsParser>,
         {{kFileTypeADTS, "aac", "audio/aac audio/aacp"}}},
        {"ac3", nullptr, &Ac3Parser::sniff, &makeContainerParser<Ac3Parser>,
         {{kFileTypeAC3, "ac3", "audio/ac3"}}},
        {"mpegts", &sniffMpegTs, nullptr, &makeContainerParser<TsParser>,
         {{kFileTypeMPEG2TS}}},
        // Before "mp4": a fragmented file starts like any MP4 file. Its names are the MP4 row's.
        {"fmp4", &sniffFragmentedMp4, nullptr, &makeContainerParser<Fmp4Parser>,
         {{kFileTypeMPEG4}}},
        {"mp4", &sniffMp4, nullptr, &makeContainerParser<Mp4Parser>,
         {{kFileTypeM4A, "m4a", "audio/x-m4a audio/m4a"},
          {kFileTypeMPEG4, "mp4", "audio/mp4 audio/x-mp4 video/mp4"},
          {kFileType3GP, "3gp", "audio/3gpp audio/3gp video/3gp video/3gpp"},
          {kFileType3GP2, "", "audio/3gp2 video/3gp2"}}},
        {"flac", &sniffFlac, nullptr, &makeContainerParser<FlacParser>,
         {{kFileTypeFLAC, "flac", "audio/flac audio/x-flac"}}},
        {"ogg", &sniffOgg, nullptr, &makeContainerParser<OggParser>,
         {{kFileTypeOgg, "ogg oga", "audio/ogg application/ogg"}, {kFileTypeOgg, "opus", "audio/opus"}}},
    };
    // clang-format on
    return entries;
}

namespace {

// Whether `word` is one of the blank-separated words of `list` (an empty word never is).
bool listHas(std::string_view list, std::string_view word) {
    if (word.empty())
        return false;
    while (!list.empty()) {
        const size_t blank = list.find(' ');
        if (list.substr(0, blank) == word)
            return true;
        list = blank == std::string_view::npos ? std::string_view() : list.substr(blank + 1);
    }
    return false;
}

// The first file type whose list `field` holds `word`, in registry order.
const ContainerFileType* fileTypeNamed(std::string_view ContainerFileType::*field, std::string_view word) {
    for (const ContainerParserEntry& entry : containerParsers())
        for (const ContainerFileType& type : entry.fileTypes)
            if (listHas(type.*field, word))
                return &type;
    return nullptr;
}

} // namespace

uint32_t fileTypeForMimeType(std::string_view mimeType) {
    const ContainerFileType* type = fileTypeNamed(&ContainerFileType::mimeTypes, mimeType);
    return type ? type->code : 0;
}

uint32_t fileTypeForFileExtension(std::string_view extension) {
    const ContainerFileType* type = fileTypeNamed(&ContainerFileType::extensions, extension);
    return type ? type->code : 0;
}

std::string_view mimeTypeForFileExtension(std::string_view extension) {
    const ContainerFileType* type = fileTypeNamed(&ContainerFileType::extensions, extension);
    return type ? type->mimeTypes.substr(0, type->mimeTypes.find(' ')) : std::string_view();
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
