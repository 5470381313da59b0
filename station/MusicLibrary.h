#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A music folder read once into channels and songs. Every file it names was found under the
// folder's real path when it was scanned (symbolic links that lead outside are left out), and is
// reachable only through its opaque id: nothing a request sends is ever used as a path.
//
// Immutable after `scan`; any thread may read it.

namespace ondabar::station {

struct Picture {
    std::string fileName;       // "<id>.<ext>", the last part of its URL
    std::string mimeType;       // from the image's own first bytes
    std::filesystem::path path; // the image file, or the audio file that embeds it
    bool isEmbedded = false;
};

struct Song {
    std::string fileName;       // "<id>.<ext>", the last part of its URL
    std::filesystem::path path; // real path, inside the root
    std::string extension;      // lower case, without the dot
    std::string mimeType;
    std::string artist;
    std::string title;
    std::string album;
    int lengthSeconds = 0;
    int bitrateKbps = 0;
    int pictureIndex = -1; // into pictures(), or -1
};

struct Channel {
    std::string id;   // "1", "2", … in the order of the folder names
    std::string name; // the folder name
    std::string abbreviation;
    std::vector<size_t> songIndexes; // into songs()
};

class MusicLibrary {
public:
    // Reads `root`. Fails with a message when it is missing, not a folder or holds no audio.
    static std::shared_ptr<const MusicLibrary> scan(const std::filesystem::path& root, std::string* error);

    const std::filesystem::path& root() const { return root_; }
    const std::vector<Channel>& channels() const { return channels_; }
    const std::vector<Song>& songs() const { return songs_; }
    const std::vector<Picture>& pictures() const { return pictures_; }

    const Channel* findChannel(const std::string& id) const;
    const Song* findSong(const std::string& fileName) const;
    const Picture* findPicture(const std::string& fileName) const;

    // The image bytes of a picture (embedded art is extracted now); nullopt when it is gone.
    static std::optional<std::string> readPicture(const Picture& picture);

private:
    std::filesystem::path root_;
    std::vector<Channel> channels_;
    std::vector<Song> songs_;
    std::vector<Picture> pictures_;
    std::map<std::string, size_t> songByFileName_;
    std::map<std::string, size_t> pictureByFileName_;
    friend class LibraryScanner;
};

// True for the file name extensions of the audio the player plays (lower case, no dot).
bool isAudioExtension(const std::string& extension);

// A short Latin form of a channel name: ASCII letters and digits, at most 12 characters. Never
// the text "My" (a client hides such a channel), never empty.
std::string abbreviateChannelName(const std::string& name, const std::string& channelId);

} // namespace ondabar::station
