#pragma once

// HTTP Live Streaming playlists: the master playlist (variant streams and their audio
// renditions) and the media playlist (the segments with their durations, byte ranges, keys,
// init sections and discontinuities). Parsing is a pure function of the text and the playlist's
// URL, bounded in size and entry count; unknown tags are ignored, and a playlist that breaks the
// format is refused with the line number and what is wrong.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ondabar {

// Whether `text` is an HLS playlist: "#EXTM3U" as its first line and at least one "#EXT-X-" tag
// (a plain M3U list of stations has the first but not the second).
bool isHLSPlaylist(std::string_view text);
// Whether a URL names an HLS playlist by its path (ending in ".m3u8", in any case).
bool isHLSPlaylistURL(std::string_view url);

namespace hls {

// Limits on what a playlist may make us hold.
inline constexpr size_t kMaxPlaylistBytes = 8u << 20;
inline constexpr size_t kMaxPlaylistEntries = 100000; // segments, or variants and renditions
inline constexpr size_t kMaxLineBytes = 64u << 10;
inline constexpr size_t kMaxAttributes = 64;

struct ByteRange {
    int64_t offset = 0;
    int64_t length = 0;
};

struct Key {
    enum class Method { None, Aes128, SampleAes };
    Method method = Method::None;
    std::string uri; // absolute
    std::optional<std::array<uint8_t, 16>> iv;
};

struct InitSection {
    std::string uri; // absolute
    std::optional<ByteRange> range;
    // The key in force where the map tag stands (init sections may be encrypted too).
    std::shared_ptr<const Key> key;
    bool operator==(const InitSection& other) const {
        return uri == other.uri && (range.has_value() == other.range.has_value()) &&
               (!range || (range->offset == other.range->offset && range->length == other.range->length));
    }
};

struct Segment {
    int64_t sequence = 0;
    double durationSeconds = 0;
    std::string uri; // absolute
    std::optional<ByteRange> range;
    // An EXT-X-DISCONTINUITY precedes this segment: its bytes begin an independent stream.
    bool discontinuity = false;
    // EXT-X-GAP: the segment is announced but missing; it is not fetched.
    bool gap = false;
    std::shared_ptr<const Key> key; // null or METHOD=NONE: not encrypted
    std::shared_ptr<const InitSection> map;
};

struct MediaPlaylist {
    enum class Type { Live, Event, Vod };
    Type type = Type::Live;
    double targetDurationSeconds = 0;
    int64_t mediaSequence = 0;
    int64_t discontinuitySequence = 0;
    bool endList = false;
    std::vector<Segment> segments;

    // Finite: the segments are all there will be.
    bool isFinite() const { return endList || type == Type::Vod; }
    double totalDurationSeconds() const;
};

struct Variant {
    std::string uri; // absolute
    uint64_t bandwidth = 0;
    std::vector<std::string> codecs; // as listed, empty when CODECS is missing
    std::string audioGroup;
};

struct Rendition {
    std::string groupId;
    std::string name;
    std::string language;
    std::optional<std::string> uri; // absolute; none: the audio is in the variant's own stream
    bool isDefault = false;
    bool autoselect = false;
};

struct MasterPlaylist {
    std::vector<Variant> variants;
    std::vector<Rendition> audioRenditions; // TYPE=AUDIO only
};

struct ParseError {
    size_t line = 0; // 1-based; 0 when the text as a whole is wrong
    std::string message;
};

using ParsedPlaylist = std::variant<MasterPlaylist, MediaPlaylist, ParseError>;

// Parses `text`, resolving every URI against `playlistUrl`.
ParsedPlaylist parsePlaylist(std::string_view text, std::string_view playlistUrl);

// Whether the converter can decode an HLS codec name ("mp4a.40.2", "mp4a.40.5", "mp4a.6b",
// "ac-3", ...).
bool isSupportedAudioCodec(std::string_view codec);
// Whether a codec name names audio at all (any "mp4a.", "ac-3", "ec-3", "opus", ...).
bool isAudioCodec(std::string_view codec);

// What to play of a master playlist: the media playlist's URL, and the variant it came from.
struct VariantChoice {
    std::string mediaPlaylistUrl;
    const Variant* variant = nullptr;
    const Rendition* rendition = nullptr; // set when the audio comes from a rendition's playlist
};

// Chooses the variant to play: of the variants whose codecs the converter supports (variants
// without CODECS count as playable when no variant lists supported codecs), the audio-only ones
// if there are any, and of those the lowest bandwidth. When that variant takes its audio from an
// audio group whose rendition has its own playlist, that playlist is played (the DEFAULT
// rendition, else an AUTOSELECT one, else the first). None when nothing is playable.
std::optional<VariantChoice> chooseVariant(const MasterPlaylist& master);

} // namespace hls
} // namespace ondabar
