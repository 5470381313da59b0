#pragma once

// HLS media made at test time and served by a real nginx on loopback, with its access log read
// back (which playlists, segments and keys were asked for, in order), and the checks every
// playback test makes of a render against the reference decode.

#include "datasources/hls/HlsPlaylist.h"
#include "tests/common/NginxServer.h"
#include "tests/integration/HlsTestSupport.h"

#include <sstream>

namespace ondabar::hlstest {

class HlsServed : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveFfmpeg())
            GTEST_SKIP() << "ffmpeg is not installed";
        if (!testing::NginxServer::available())
            GTEST_SKIP() << "nginx is not installed (Debian nginx-light)";
        ASSERT_FALSE(media.dir().empty());
        accessLog_ = media.dir().string() + ".access.log";
    }
    void TearDown() override {
        nginx.stop();
        std::error_code ignored;
        fs::remove(accessLog_, ignored);
    }
    // Serves the media folder; call once the media exists (or while it is being written).
    // `locations`: more of the server's configuration, before the catch-all location.
    void serve(const std::string& locations = "") {
        ASSERT_TRUE(nginx.start("    access_log " + accessLog_ + ";\n" + locations +
                                "    location / { root " + media.dir().string() + "; }\n"))
            << nginx.errorLog();
    }
    std::string url(const std::string& path) const { return nginx.baseUrl() + "/" + path; }

    // The paths requested so far, in order.
    std::vector<std::string> requested() const {
        std::ifstream in(accessLog_);
        std::vector<std::string> paths;
        for (std::string line; std::getline(in, line);) {
            // ... "GET /path HTTP/1.1" ...
            const size_t get = line.find("\"GET /");
            const size_t end = get == std::string::npos ? get : line.find(' ', get + 5);
            if (end != std::string::npos)
                paths.push_back(line.substr(get + 6, end - get - 6));
        }
        return paths;
    }
    size_t countRequests(const std::string& path) const {
        const auto all = requested();
        return static_cast<size_t>(std::count(all.begin(), all.end(), path));
    }

    // The segment durations a playlist in the folder lists, summed.
    double playlistSeconds(const std::string& name) const {
        const auto bytes = readFileBytes(media / name);
        const auto parsed = hls::parsePlaylist(std::string(bytes.begin(), bytes.end()), "http://h/" + name);
        const auto* playlist = std::get_if<hls::MediaPlaylist>(&parsed);
        return playlist ? playlist->totalDurationSeconds() : 0;
    }

    // The render holds the reference, from its first sound on, with no gap and nothing
    // missing at the end: correlation at the best alignment of at least 0.99 over the whole
    // overlap. Answers the reference frame the render's first sound lines up with.
    long expectMatches(const Pcm& out, const Pcm& reference, const std::string& what) {
        const size_t first = firstSound(out);
        EXPECT_LT(first + 44100, frameCount(out)) << what << ": no sound";
        if (first + 44100 >= frameCount(out))
            return -1;
        const size_t probe = first + 22050;
        const auto at = place(reference, out, probe, 8192, 0, static_cast<long>(frameCount(reference)));
        EXPECT_GT(at.correlation, 0.99) << what << ": the render does not hold the reference audio";
        const long offset = at.referenceFrame - static_cast<long>(probe); // reference = ours + offset
        const long refStart = std::max<long>(static_cast<long>(first) + offset, 0);
        const size_t ourStart = static_cast<size_t>(refStart - offset);
        const size_t length =
            std::min(frameCount(out) - ourStart, frameCount(reference) - static_cast<size_t>(refStart));
        EXPECT_GT(correlation(reference, static_cast<size_t>(refStart), out, ourStart, length), 0.99) << what;
        // Nothing missing at the end (a decoder may hold back the last frame or so).
        EXPECT_GE(static_cast<long>(length) + 2048, static_cast<long>(frameCount(reference)) - refStart)
            << what;
        EXPECT_LT(longestGap(out, ourStart, reference, static_cast<size_t>(refStart), length), 64u)
            << what << ": a gap in the render";
        return refStart;
    }

    MediaFolder media;
    testing::NginxServer nginx;

private:
    std::string accessLog_;
};

// The ADTS frames of an AAC file, split into segments of about `framesPerSegment` frames, each
// with the ID3 tag and PRIV timestamp packed audio segments start with (and, with `titleOf`, a
// title frame naming what `titleOf` answers for the segment's number); writes them and their
// playlist. Answers the playlist's name.
inline std::string writePackedAudio(const MediaFolder& media, const fs::path& adts, size_t framesPerSegment,
                                    const std::function<std::string(size_t)>& titleOf = {}) {
    const auto bytes = readFileBytes(adts);
    std::vector<std::pair<size_t, size_t>> frames; // offset, size
    for (size_t at = 0; at + 7 <= bytes.size();) {
        const size_t size = ((bytes[at + 3] & 3u) << 11) | (bytes[at + 4] << 3) | (bytes[at + 5] >> 5);
        if (bytes[at] != 0xFF || size < 7)
            break;
        frames.emplace_back(at, size);
        at += size;
    }
    std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n";
    uint64_t pts = 0; // 90 kHz
    for (size_t first = 0, n = 0; first < frames.size(); first += framesPerSegment, ++n) {
        const size_t count = std::min(framesPerSegment, frames.size() - first);
        const std::string owner = "com.apple.streaming.transportStreamTimestamp";
        std::string priv = owner + '\0';
        for (int i = 7; i >= 0; --i)
            priv += static_cast<char>((pts >> (8 * i)) & 0xFF);
        std::string frame = "PRIV";
        for (int i = 3; i >= 0; --i)
            frame += static_cast<char>((priv.size() >> (8 * i)) & 0xFF);
        frame += std::string(2, '\0') + priv;
        if (titleOf) {
            const std::string text = "\x03" + titleOf(n); // UTF-8
            frame += "TIT2";
            for (int i = 3; i >= 0; --i)
                frame += static_cast<char>((text.size() >> (7 * i)) & 0x7F);
            frame += std::string(2, '\0') + text;
        }
        std::string tag = "ID3";
        tag += '\x04';
        tag += std::string(2, '\0');
        for (int i = 3; i >= 0; --i)
            tag += static_cast<char>((frame.size() >> (7 * i)) & 0x7F);
        tag += frame;
        const size_t begin = frames[first].first;
        const size_t end = frames[first + count - 1].first + frames[first + count - 1].second;
        const std::string name = "p" + std::to_string(n) + ".aac";
        writeBytes(media / name, tag + std::string(bytes.begin() + static_cast<ptrdiff_t>(begin),
                                                   bytes.begin() + static_cast<ptrdiff_t>(end)));
        playlist += "#EXTINF:" + std::to_string(count * 1024 / 44100.0) + ",\n" + name + "\n";
        pts += count * 1024 * 90000 / 44100;
    }
    playlist += "#EXT-X-ENDLIST\n";
    writeBytes(media / "packed.m3u8", playlist);
    return "packed.m3u8";
}

// Encrypts the segments `prefix<N>.ts` with AES-128 (openssl), writes the key and a playlist:
// with an IV attribute, or with the IV taken from each segment's sequence number.
inline std::string writeEncrypted(const MediaFolder& media, const std::string& prefix,
                                  const std::string& source, bool explicitIv) {
    const std::string keyHex = "00112233445566778899aabbccddeeff";
    const std::string ivHex = "0f0e0d0c0b0a09080706050403020100";
    std::string key;
    for (size_t i = 0; i < keyHex.size(); i += 2)
        key += static_cast<char>(std::stoi(keyHex.substr(i, 2), nullptr, 16));
    writeBytes(media / "aes.key", key);
    const auto sourceBytes = readFileBytes(media / source);
    std::stringstream in(std::string(sourceBytes.begin(), sourceBytes.end()));
    std::string playlist;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("#EXT-X-MEDIA-SEQUENCE")) {
            playlist += line + "\n#EXT-X-KEY:METHOD=AES-128,URI=\"aes.key\"" +
                        (explicitIv ? ",IV=0x" + ivHex : "") + "\n";
            continue;
        }
        if (!line.empty() && line[0] != '#') {
            const int sequence = std::stoi(line.substr(prefix.size()));
            char iv[33];
            std::snprintf(iv, sizeof iv, "%032x", sequence);
            const std::string encrypted = (explicitIv ? "x" : "s") + line;
            const std::string command = "openssl aes-128-cbc -e -K " + keyHex + " -iv " +
                                        (explicitIv ? ivHex : iv) + " -in '" + (media / line).string() +
                                        "' -out '" + (media / encrypted).string() + "'";
            if (std::system(command.c_str()) != 0)
                return {};
            playlist += encrypted + "\n";
            continue;
        }
        playlist += line + "\n";
    }
    const std::string name = explicitIv ? "aes-iv.m3u8" : "aes-seq.m3u8";
    writeBytes(media / name, playlist);
    return name;
}

} // namespace ondabar::hlstest
