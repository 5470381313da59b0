#include "datasources/hls/HlsPlaylist.h"

#include "datasources/hls/HlsUrl.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace ondabar {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

std::string_view withoutBom(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    return text;
}

std::string_view firstLine(std::string_view text) {
    return trim(text.substr(0, text.find('\n')));
}

} // namespace

bool isHLSPlaylist(std::string_view text) {
    text = withoutBom(text);
    if (firstLine(text) != "#EXTM3U")
        return false;
    for (size_t at = text.find("#EXT-X-"); at != std::string_view::npos; at = text.find("#EXT-X-", at + 1)) {
        if (at == 0 || text[at - 1] == '\n' || text[at - 1] == '\r')
            return true;
    }
    return false;
}

bool isHLSPlaylistURL(std::string_view url) {
    const std::string_view path = hls::urlPath(url);
    constexpr std::string_view kExtension = ".m3u8";
    if (path.size() < kExtension.size())
        return false;
    const std::string_view tail = path.substr(path.size() - kExtension.size());
    return std::equal(tail.begin(), tail.end(), kExtension.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

namespace hls {
namespace {

using Attributes = std::vector<std::pair<std::string_view, std::string_view>>;

struct Failure {
    std::string message;
};

// An attribute list: NAME=VALUE pairs separated by commas; quoted values keep their commas and
// are returned without the quotes.
std::optional<Attributes> parseAttributes(std::string_view text, std::string& error) {
    Attributes attributes;
    size_t i = 0;
    while (i < text.size()) {
        const size_t equals = text.find('=', i);
        if (equals == std::string_view::npos) {
            error = "an attribute without a value";
            return std::nullopt;
        }
        const std::string_view name = trim(text.substr(i, equals - i));
        if (name.empty()) {
            error = "an attribute without a name";
            return std::nullopt;
        }
        i = equals + 1;
        std::string_view value;
        if (i < text.size() && text[i] == '"') {
            const size_t close = text.find('"', i + 1);
            if (close == std::string_view::npos) {
                error = "an unterminated quoted string";
                return std::nullopt;
            }
            value = text.substr(i + 1, close - i - 1);
            i = close + 1;
            while (i < text.size() && text[i] == ' ')
                ++i;
            if (i < text.size() && text[i] != ',') {
                error = "text after a quoted string";
                return std::nullopt;
            }
        } else {
            const size_t comma = text.find(',', i);
            value =
                trim(text.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i));
            i = comma == std::string_view::npos ? text.size() : comma;
        }
        if (attributes.size() >= kMaxAttributes) {
            error = "too many attributes";
            return std::nullopt;
        }
        attributes.emplace_back(name, value);
        if (i < text.size())
            ++i; // the comma
    }
    return attributes;
}

std::optional<std::string_view> attribute(const Attributes& attributes, std::string_view name) {
    for (const auto& [n, v] : attributes)
        if (n == name)
            return v;
    return std::nullopt;
}

std::optional<int64_t> parseInteger(std::string_view text) {
    text = trim(text);
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value < 0)
        return std::nullopt;
    return value;
}

std::optional<double> parseDecimal(std::string_view text) {
    text = trim(text);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || !std::isfinite(value) ||
        value < 0 || value > 1e7)
        return std::nullopt;
    return value;
}

// "n[@o]"; the offset is absent when not given.
std::optional<std::pair<int64_t, std::optional<int64_t>>> parseRange(std::string_view text) {
    const size_t at = text.find('@');
    const auto length = parseInteger(text.substr(0, at));
    if (!length || *length == 0)
        return std::nullopt;
    if (at == std::string_view::npos)
        return std::pair{*length, std::optional<int64_t>()};
    const auto offset = parseInteger(text.substr(at + 1));
    if (!offset || *offset > std::numeric_limits<int64_t>::max() - *length)
        return std::nullopt;
    return std::pair{*length, std::optional<int64_t>(*offset)};
}

std::optional<std::array<uint8_t, 16>> parseIv(std::string_view text) {
    if (!(text.starts_with("0x") || text.starts_with("0X")))
        return std::nullopt;
    text.remove_prefix(2);
    if (text.empty() || text.size() > 32)
        return std::nullopt;
    std::array<uint8_t, 16> iv{};
    // Right-aligned: fewer than 32 digits are the low-order bytes.
    size_t nibble = 0;
    for (size_t i = text.size(); i-- > 0; ++nibble) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            return std::nullopt;
        uint8_t& byte = iv[15 - nibble / 2];
        byte = static_cast<uint8_t>(byte | (nibble % 2 ? v << 4 : v));
    }
    return iv;
}

std::vector<std::string> splitCodecs(std::string_view text) {
    std::vector<std::string> codecs;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const auto part = trim(
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!part.empty())
            codecs.emplace_back(part);
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return codecs;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool tagIs(std::string_view line, std::string_view tag, std::string_view& value) {
    if (!line.starts_with(tag))
        return false;
    const std::string_view rest = line.substr(tag.size());
    if (rest.empty()) {
        value = rest;
        return true;
    }
    if (rest.front() != ':')
        return false;
    value = rest.substr(1);
    return true;
}

class Parser {
public:
    Parser(std::string_view text, std::string_view url)
        : text_(withoutBom(text))
        , url_(url) {}

    ParsedPlaylist run() {
        if (text_.size() > kMaxPlaylistBytes)
            return ParseError{0,
                              "the playlist is larger than " + std::to_string(kMaxPlaylistBytes) + " bytes"};
        if (firstLine(text_) != "#EXTM3U")
            return ParseError{1, "the first line is not #EXTM3U"};
        size_t start = 0;
        while (start < text_.size()) {
            const size_t end = text_.find('\n', start);
            const std::string_view raw =
                text_.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
            start = end == std::string_view::npos ? text_.size() : end + 1;
            ++lineNumber_;
            if (raw.size() > kMaxLineBytes)
                return ParseError{lineNumber_,
                                  "the line is longer than " + std::to_string(kMaxLineBytes) + " bytes"};
            if (auto failure = line(trim(raw)))
                return ParseError{lineNumber_, failure->message};
        }
        return finish();
    }

private:
    std::optional<Failure> line(std::string_view text) {
        if (text.empty())
            return std::nullopt;
        if (text.front() != '#')
            return uriLine(text);
        if (!text.starts_with("#EXT"))
            return std::nullopt; // a comment
        std::string_view value;
        // Master playlist tags.
        if (tagIs(text, "#EXT-X-STREAM-INF", value))
            return streamInf(value);
        if (tagIs(text, "#EXT-X-MEDIA", value))
            return media(value);
        if (tagIs(text, "#EXT-X-I-FRAME-STREAM-INF", value)) {
            sawMasterTag_ = true;
            return std::nullopt;
        }
        // Media playlist tags.
        if (tagIs(text, "#EXTINF", value))
            return extinf(value);
        if (tagIs(text, "#EXT-X-TARGETDURATION", value)) {
            sawMediaTag_ = true;
            const auto seconds = parseDecimal(value);
            if (!seconds)
                return Failure{"EXT-X-TARGETDURATION is not a number of seconds"};
            media_.targetDurationSeconds = *seconds;
            sawTargetDuration_ = true;
            return std::nullopt;
        }
        if (tagIs(text, "#EXT-X-MEDIA-SEQUENCE", value)) {
            sawMediaTag_ = true;
            const auto sequence = parseInteger(value);
            if (!sequence)
                return Failure{"EXT-X-MEDIA-SEQUENCE is not a whole number"};
            if (!media_.segments.empty())
                return Failure{"EXT-X-MEDIA-SEQUENCE comes after the first segment"};
            media_.mediaSequence = *sequence;
            return std::nullopt;
        }
        if (tagIs(text, "#EXT-X-DISCONTINUITY-SEQUENCE", value)) {
            sawMediaTag_ = true;
            const auto sequence = parseInteger(value);
            if (!sequence)
                return Failure{"EXT-X-DISCONTINUITY-SEQUENCE is not a whole number"};
            media_.discontinuitySequence = *sequence;
            return std::nullopt;
        }
        if (tagIs(text, "#EXT-X-DISCONTINUITY", value)) {
            sawMediaTag_ = true;
            pendingDiscontinuity_ = true;
            return std::nullopt;
        }
        if (tagIs(text, "#EXT-X-GAP", value)) {
            sawMediaTag_ = true;
            pendingGap_ = true;
            return std::nullopt;
        }
        if (tagIs(text, "#EXT-X-ENDLIST", value)) {
            sawMediaTag_ = true;
            media_.endList = true;
            return std::nullopt;
        }
        if (tagIs(text, "#EXT-X-PLAYLIST-TYPE", value)) {
            sawMediaTag_ = true;
            if (value == "VOD")
                media_.type = MediaPlaylist::Type::Vod;
            else if (value == "EVENT")
                media_.type = MediaPlaylist::Type::Event;
            else
                return Failure{"EXT-X-PLAYLIST-TYPE is neither VOD nor EVENT"};
            return std::nullopt;
        }
        if (tagIs(text, "#EXT-X-I-FRAMES-ONLY", value))
            return Failure{"an I-frame playlist carries no audio"};
        if (tagIs(text, "#EXT-X-BYTERANGE", value))
            return byteRange(value);
        if (tagIs(text, "#EXT-X-KEY", value))
            return key(value);
        if (tagIs(text, "#EXT-X-MAP", value))
            return map(value);
        return std::nullopt; // a tag of no interest here
    }

    std::optional<Failure> streamInf(std::string_view value) {
        sawMasterTag_ = true;
        std::string error;
        const auto attributes = parseAttributes(value, error);
        if (!attributes)
            return Failure{"EXT-X-STREAM-INF: " + error};
        Variant variant;
        const auto bandwidth = attribute(*attributes, "BANDWIDTH");
        const auto bits = bandwidth ? parseInteger(*bandwidth) : std::nullopt;
        if (!bits)
            return Failure{"EXT-X-STREAM-INF has no valid BANDWIDTH"};
        variant.bandwidth = static_cast<uint64_t>(*bits);
        if (const auto codecs = attribute(*attributes, "CODECS"))
            variant.codecs = splitCodecs(*codecs);
        if (const auto group = attribute(*attributes, "AUDIO"))
            variant.audioGroup = std::string(*group);
        pendingVariant_ = std::move(variant);
        return std::nullopt;
    }

    std::optional<Failure> media(std::string_view value) {
        sawMasterTag_ = true;
        std::string error;
        const auto attributes = parseAttributes(value, error);
        if (!attributes)
            return Failure{"EXT-X-MEDIA: " + error};
        const auto type = attribute(*attributes, "TYPE");
        const auto group = attribute(*attributes, "GROUP-ID");
        const auto name = attribute(*attributes, "NAME");
        if (!type || !group || !name)
            return Failure{"EXT-X-MEDIA lacks TYPE, GROUP-ID or NAME"};
        if (*type != "AUDIO")
            return std::nullopt;
        if (++entries_ > kMaxPlaylistEntries)
            return Failure{"more than " + std::to_string(kMaxPlaylistEntries) + " entries"};
        Rendition rendition;
        rendition.groupId = std::string(*group);
        rendition.name = std::string(*name);
        if (const auto language = attribute(*attributes, "LANGUAGE"))
            rendition.language = std::string(*language);
        if (const auto uri = attribute(*attributes, "URI"))
            rendition.uri = resolveUrl(url_, *uri);
        rendition.isDefault = attribute(*attributes, "DEFAULT") == std::optional<std::string_view>("YES");
        rendition.autoselect = attribute(*attributes, "AUTOSELECT") == std::optional<std::string_view>("YES");
        master_.audioRenditions.push_back(std::move(rendition));
        return std::nullopt;
    }

    std::optional<Failure> extinf(std::string_view value) {
        sawMediaTag_ = true;
        if (pendingDuration_)
            return Failure{"two EXTINF tags without a segment URI between them"};
        const auto seconds = parseDecimal(value.substr(0, value.find(',')));
        if (!seconds)
            return Failure{"EXTINF has no valid duration"};
        pendingDuration_ = *seconds;
        return std::nullopt;
    }

    std::optional<Failure> byteRange(std::string_view value) {
        sawMediaTag_ = true;
        const auto range = parseRange(value);
        if (!range)
            return Failure{"EXT-X-BYTERANGE is not n[@o]"};
        pendingRange_ = *range;
        return std::nullopt;
    }

    std::optional<Failure> key(std::string_view value) {
        sawMediaTag_ = true;
        std::string error;
        const auto attributes = parseAttributes(value, error);
        if (!attributes)
            return Failure{"EXT-X-KEY: " + error};
        // Keys for other key systems sit beside the plain one; only "identity" keys are ours.
        if (const auto format = attribute(*attributes, "KEYFORMAT"); format && *format != "identity")
            return std::nullopt;
        const auto method = attribute(*attributes, "METHOD");
        if (!method)
            return Failure{"EXT-X-KEY has no METHOD"};
        auto k = std::make_shared<Key>();
        if (*method == "NONE") {
            currentKey_.reset();
            return std::nullopt;
        }
        if (*method == "AES-128")
            k->method = Key::Method::Aes128;
        else if (*method == "SAMPLE-AES" || *method == "SAMPLE-AES-CTR")
            k->method = Key::Method::SampleAes;
        else
            return Failure{"EXT-X-KEY has an unknown METHOD"};
        const auto uri = attribute(*attributes, "URI");
        if (!uri || uri->empty())
            return Failure{"EXT-X-KEY has no URI"};
        k->uri = resolveUrl(url_, *uri);
        if (const auto iv = attribute(*attributes, "IV")) {
            k->iv = parseIv(*iv);
            if (!k->iv)
                return Failure{"EXT-X-KEY has an IV that is not a hexadecimal number of 128 bits"};
        }
        currentKey_ = std::move(k);
        return std::nullopt;
    }

    std::optional<Failure> map(std::string_view value) {
        sawMediaTag_ = true;
        std::string error;
        const auto attributes = parseAttributes(value, error);
        if (!attributes)
            return Failure{"EXT-X-MAP: " + error};
        const auto uri = attribute(*attributes, "URI");
        if (!uri || uri->empty())
            return Failure{"EXT-X-MAP has no URI"};
        auto init = std::make_shared<InitSection>();
        init->uri = resolveUrl(url_, *uri);
        if (const auto range = attribute(*attributes, "BYTERANGE")) {
            const auto parsed = parseRange(*range);
            if (!parsed || !parsed->second)
                return Failure{"EXT-X-MAP has a BYTERANGE that is not n@o"};
            init->range = ByteRange{*parsed->second, parsed->first};
        }
        init->key = currentKey_;
        currentMap_ = std::move(init);
        return std::nullopt;
    }

    std::optional<Failure> uriLine(std::string_view text) {
        if (pendingVariant_) {
            if (++entries_ > kMaxPlaylistEntries)
                return Failure{"more than " + std::to_string(kMaxPlaylistEntries) + " entries"};
            pendingVariant_->uri = resolveUrl(url_, text);
            master_.variants.push_back(std::move(*pendingVariant_));
            pendingVariant_.reset();
            return std::nullopt;
        }
        if (!pendingDuration_)
            return Failure{"a URI without a preceding EXTINF or EXT-X-STREAM-INF"};
        if (++entries_ > kMaxPlaylistEntries)
            return Failure{"more than " + std::to_string(kMaxPlaylistEntries) + " entries"};
        Segment segment;
        segment.sequence = media_.mediaSequence + static_cast<int64_t>(media_.segments.size());
        segment.durationSeconds = *pendingDuration_;
        segment.uri = resolveUrl(url_, text);
        if (pendingRange_) {
            int64_t offset;
            if (pendingRange_->second) {
                offset = *pendingRange_->second;
            } else {
                const Segment* previous = media_.segments.empty() ? nullptr : &media_.segments.back();
                if (!previous || !previous->range || previous->uri != segment.uri)
                    return Failure{
                        "EXT-X-BYTERANGE without an offset does not follow a range of the same URI"};
                offset = previous->range->offset + previous->range->length;
            }
            segment.range = ByteRange{offset, pendingRange_->first};
        }
        segment.discontinuity = pendingDiscontinuity_;
        segment.gap = pendingGap_;
        segment.key = currentKey_;
        segment.map = currentMap_;
        media_.segments.push_back(std::move(segment));
        pendingDuration_.reset();
        pendingRange_.reset();
        pendingDiscontinuity_ = false;
        pendingGap_ = false;
        return std::nullopt;
    }

    ParsedPlaylist finish() {
        if (sawMasterTag_ && sawMediaTag_)
            return ParseError{0, "the playlist mixes master and media playlist tags"};
        if (sawMasterTag_) {
            if (pendingVariant_)
                return ParseError{lineNumber_, "EXT-X-STREAM-INF without a URI at the end"};
            if (master_.variants.empty())
                return ParseError{0, "the master playlist lists no variant stream"};
            return std::move(master_);
        }
        if (pendingDuration_)
            return ParseError{lineNumber_, "EXTINF without a segment URI at the end"};
        if (!sawTargetDuration_)
            return ParseError{0, "the media playlist has no EXT-X-TARGETDURATION"};
        if (media_.isFinite() && media_.segments.empty())
            return ParseError{0, "the finished playlist has no segments"};
        return std::move(media_);
    }

    std::string_view text_;
    std::string url_;
    size_t lineNumber_ = 0;
    size_t entries_ = 0;
    bool sawMasterTag_ = false;
    bool sawMediaTag_ = false;
    bool sawTargetDuration_ = false;
    MasterPlaylist master_;
    MediaPlaylist media_;
    std::optional<Variant> pendingVariant_;
    std::optional<double> pendingDuration_;
    std::optional<std::pair<int64_t, std::optional<int64_t>>> pendingRange_;
    bool pendingDiscontinuity_ = false;
    bool pendingGap_ = false;
    std::shared_ptr<const Key> currentKey_;
    std::shared_ptr<const InitSection> currentMap_;
};

} // namespace

double MediaPlaylist::totalDurationSeconds() const {
    double total = 0;
    for (const auto& segment : segments)
        total += segment.durationSeconds;
    return total;
}

ParsedPlaylist parsePlaylist(std::string_view text, std::string_view playlistUrl) {
    return Parser(text, playlistUrl).run();
}

bool isAudioCodec(std::string_view codec) {
    const std::string c = lower(codec);
    for (const char* prefix : {"mp4a", "ac-3", "ec-3", "ac-4", "opus", "flac", "alac", "mhm1", "mha1", "dts"})
        if (c.starts_with(prefix))
            return true;
    return false;
}

bool isSupportedAudioCodec(std::string_view codec) {
    const std::string c = lower(codec);
    if (c == "ac-3")
        return true;
    if (!c.starts_with("mp4a."))
        return false;
    // mp4a.40.<audio object type>: AAC Main, LC, SSR, LTP, HE (SBR), HE v2 (PS), and MP3 (34).
    if (c.starts_with("mp4a.40.")) {
        const auto type = parseInteger(std::string_view(c).substr(8));
        return type && (*type == 1 || *type == 2 || *type == 3 || *type == 4 || *type == 5 || *type == 29 ||
                        *type == 34);
    }
    // mp4a.<object type indication>: 40 MPEG-4 audio, 66-69 MPEG-2 AAC and audio, 6b MPEG-1 audio.
    const std::string_view oti = std::string_view(c).substr(5);
    return oti == "40" || oti == "66" || oti == "67" || oti == "68" || oti == "69" || oti == "6b";
}

std::optional<VariantChoice> chooseVariant(const MasterPlaylist& master) {
    const auto supported = [](const Variant& v) {
        return std::any_of(v.codecs.begin(), v.codecs.end(),
                           [](const auto& c) { return isSupportedAudioCodec(c); });
    };
    std::vector<const Variant*> candidates;
    for (const auto& v : master.variants)
        if (supported(v))
            candidates.push_back(&v);
    if (candidates.empty()) {
        for (const auto& v : master.variants)
            if (v.codecs.empty())
                candidates.push_back(&v);
    }
    if (candidates.empty())
        return std::nullopt;
    std::vector<const Variant*> audioOnly;
    for (const Variant* v : candidates)
        if (!v->codecs.empty() &&
            std::all_of(v->codecs.begin(), v->codecs.end(), [](const auto& c) { return isAudioCodec(c); }))
            audioOnly.push_back(v);
    const auto& pool = audioOnly.empty() ? candidates : audioOnly;
    const Variant* chosen = *std::min_element(pool.begin(), pool.end(),
                                              [](auto* a, auto* b) { return a->bandwidth < b->bandwidth; });

    VariantChoice choice{chosen->uri, chosen, nullptr};
    if (!chosen->audioGroup.empty()) {
        const Rendition* pick = nullptr;
        for (const auto& r : master.audioRenditions) {
            if (r.groupId != chosen->audioGroup || !r.uri)
                continue;
            if (!pick || (r.isDefault && !pick->isDefault) ||
                (r.autoselect && !pick->autoselect && !pick->isDefault))
                pick = &r;
        }
        if (pick) {
            choice.mediaPlaylistUrl = *pick->uri;
            choice.rendition = pick;
        }
    }
    return choice;
}

} // namespace hls
} // namespace ondabar
