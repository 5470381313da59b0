// Parses arbitrary text as an HLS playlist and uses what comes out the way the HLS source does:
// a master playlist's variant is chosen, a media playlist is taken as a first load and the
// second half of the input as a reload, and the segments due are walked and positioned by time.
// The input is split at its first 0 byte (none: one playlist, no reload). Checks the invariants
// the source relies on.

#include "datasources/hls/HlsPlaylist.h"
#include "datasources/hls/HlsTimeline.h"
#include "datasources/hls/HlsUrl.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace ondabar;
using namespace ondabar::hls;

namespace {

constexpr const char* kBase = "https://radio.example/live/index.m3u8?token=1";

void checkMedia(const MediaPlaylist& media) {
    for (size_t i = 0; i < media.segments.size(); ++i) {
        const Segment& s = media.segments[i];
        if (s.sequence != media.mediaSequence + static_cast<int64_t>(i) || !(s.durationSeconds >= 0) ||
            (s.range && (s.range->length <= 0 || s.range->offset < 0)) || s.uri.empty())
            __builtin_trap();
    }
    if (media.segments.size() > kMaxPlaylistEntries)
        __builtin_trap();
}

void walk(HlsTimeline& timeline) {
    for (int i = 0; i < 100000; ++i) {
        const Segment* s = timeline.next();
        if (!s)
            break;
        if (s->sequence != timeline.nextSequence())
            __builtin_trap();
        timeline.advance();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string_view first = input.substr(0, split);
    const std::string_view reload =
        split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    (void)isHLSPlaylist(first);
    (void)resolveUrl(kBase, first.substr(0, 200));
    const auto parsed = parsePlaylist(first, kBase);
    if (const auto* master = std::get_if<MasterPlaylist>(&parsed)) {
        if (const auto choice = chooseVariant(*master); choice && choice->mediaPlaylistUrl.empty())
            __builtin_trap();
        return 0;
    }
    const auto* media = std::get_if<MediaPlaylist>(&parsed);
    if (!media)
        return 0;
    checkMedia(*media);
    HlsTimeline timeline;
    timeline.update(*media);
    walk(timeline);
    if (!reload.empty()) {
        const auto again = parsePlaylist(reload, kBase);
        if (const auto* next = std::get_if<MediaPlaylist>(&again)) {
            checkMedia(*next);
            timeline.update(*next);
            walk(timeline);
        }
    }
    if (timeline.isFinite()) {
        const double total = timeline.durationSeconds();
        for (double at : {0.0, total / 2, total, total * 2}) {
            const double landed = timeline.positionAt(at);
            if (!std::isfinite(landed) || landed < 0 || landed > at)
                __builtin_trap(); // a landing lies at or before its target
        }
    }
    return 0;
}
