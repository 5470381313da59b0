#include "station/MusicLibrary.h"

#include "platform/audio/ContainerFileTypes.h"
#include "station/ByteServing.h"

#include <taglib/aifffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tag.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <array>
#include <fstream>

namespace fs = std::filesystem;

namespace ondabar::station {

namespace {

// The channel folder is depth 0, so files up to 16 levels below it are found and deeper ones are
// left out.
constexpr int kMaxFolderDepth = 16;

// "Song.MP3" gives "mp3". Only A to Z are changed, so the result does not depend on the locale.
std::string lowerExtension(const fs::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty()) {
        ext.erase(0, 1);
    }
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return ext;
}

// 64-bit FNV-1a with the salt mixed into the starting value. Salt 0 is the plain hash, and other
// salts give the same key further names when one is taken.
uint64_t fnv1a(std::string_view bytes, uint64_t salt) {
    uint64_t hash = 0xcbf29ce484222325ULL ^ salt;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// Digits are filled from the right and the rest stay '0', so the length is fixed at 16: 255 gives
// 00000000000000ff.
std::string hex64(uint64_t value) {
    static const char kHex[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i) {
        out[static_cast<size_t>(i)] = kHex[value & 15];
        value >>= 4;
    }
    return out;
}

// The MIME type and URL extension of an image, from its first bytes; empty when not an image the
// station serves.
std::pair<std::string, std::string> sniffImage(std::string_view head) {
    // The signature decides, not the file name, so a PNG saved as cover.jpg is still served as
    // image/png.
    if (head.size() >= 3 && head.substr(0, 3) == "\xFF\xD8\xFF") {
        return {"image/jpeg", "jpg"};
    }
    if (head.size() >= 8 && head.substr(0, 8) == "\x89PNG\r\n\x1A\n") {
        return {"image/png", "png"};
    }
    if (head.size() >= 4 && head.substr(0, 4) == "GIF8") {
        return {"image/gif", "gif"};
    }
    return {};
}

std::string readHead(const fs::path& path, size_t count) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(count, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    // A short file gives fewer bytes and one that cannot be opened gives none, which sniffImage
    // then rejects.
    bytes.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

std::string fromId3Pictures(TagLib::ID3v2::Tag* tag) {
    if (!tag) {
        return {};
    }
    const TagLib::ID3v2::FrameList frames = tag->frameListMap()["APIC"];
    const TagLib::ID3v2::AttachedPictureFrame* chosen = nullptr;
    for (const auto* frame : frames) {
        const auto* picture = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame);
        // The first picture is taken whatever its type, and a front cover replaces it. With
        // several front covers the last one wins.
        if (picture && (!chosen || picture->type() == TagLib::ID3v2::AttachedPictureFrame::FrontCover)) {
            chosen = picture;
        }
    }
    if (!chosen) {
        return {};
    }
    const TagLib::ByteVector data = chosen->picture();
    // Built with an explicit size, because image data contains zero bytes.
    return std::string(data.data(), data.size());
}

// Takes the first picture in the list, whatever its type.
std::string fromFlacPictures(const TagLib::List<TagLib::FLAC::Picture*>& pictures) {
    for (const auto* picture : pictures) {
        const TagLib::ByteVector data = picture->data();
        return std::string(data.data(), data.size());
    }
    return {};
}

// The bytes of the cover art a file embeds, or empty.
std::string embeddedPictureBytes(TagLib::File* file) {
    // TagLib::File does not offer pictures in a common form, so the concrete type is found by
    // casting. A null file or a format not listed falls through every test to the empty result.
    if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file)) {
        return mpeg->hasID3v2Tag() ? fromId3Pictures(mpeg->ID3v2Tag()) : std::string();
    }
    if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) {
        return wav->hasID3v2Tag() ? fromId3Pictures(wav->ID3v2Tag()) : std::string();
    }
    if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) {
        return aiff->hasID3v2Tag() ? fromId3Pictures(aiff->tag()) : std::string();
    }
    if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file)) {
        return fromFlacPictures(flac->pictureList());
    }
    if (auto* vorbis = dynamic_cast<TagLib::Ogg::Vorbis::File*>(file)) {
        return vorbis->tag() ? fromFlacPictures(vorbis->tag()->pictureList()) : std::string();
    }
    if (auto* opus = dynamic_cast<TagLib::Ogg::Opus::File*>(file)) {
        return opus->tag() ? fromFlacPictures(opus->tag()->pictureList()) : std::string();
    }
    if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file)) {
        TagLib::MP4::Tag* tag = mp4->tag();
        if (tag && tag->contains("covr")) {
            const TagLib::MP4::CoverArtList covers = tag->item("covr").toCoverArtList();
            if (!covers.isEmpty()) {
                const TagLib::ByteVector data = covers.front().data();
                return std::string(data.data(), data.size());
            }
        }
    }
    return {};
}

std::string tagText(const TagLib::String& text) {
    // Passing true asks for UTF-8. Text of nothing but blanks comes back empty, so addSong treats
    // it like a missing tag.
    std::string out = text.to8Bit(true);
    const size_t first = out.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    return out.substr(first, out.find_last_not_of(" \t\r\n") - first + 1);
}

bool isInside(const fs::path& path, const fs::path& root) {
    // Compares whole path components, not characters, so /music2/a.mp3 is not inside /music. Both
    // paths must be canonical already, or a ".." or a link would defeat the comparison.
    auto [rootEnd, pathIt] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return rootEnd == root.end();
}

// Latin letters with marks folded to their base letter (Latin-1 and a few common others).
std::string foldCodePoint(uint32_t cp) {
    if (cp < 0x80) {
        return std::string(1, static_cast<char>(cp));
    }
    struct Fold {
        uint32_t first, last;
        const char* base;
    };
    static constexpr std::array<Fold, 22> kFolds = {{
        {0xC0, 0xC5, "A"}, {0xC6, 0xC6, "AE"}, {0xC7, 0xC7, "C"}, {0xC8, 0xCB, "E"},  {0xCC, 0xCF, "I"},
        {0xD0, 0xD0, "D"}, {0xD1, 0xD1, "N"},  {0xD2, 0xD6, "O"}, {0xD8, 0xD8, "O"},  {0xD9, 0xDC, "U"},
        {0xDD, 0xDD, "Y"}, {0xDF, 0xDF, "ss"}, {0xE0, 0xE5, "a"}, {0xE6, 0xE6, "ae"}, {0xE7, 0xE7, "c"},
        {0xE8, 0xEB, "e"}, {0xEC, 0xEF, "i"},  {0xF1, 0xF1, "n"}, {0xF2, 0xF6, "o"},  {0xF8, 0xF8, "o"},
        {0xF9, 0xFC, "u"}, {0xFD, 0xFF, "y"},
    }};
    for (const Fold& fold : kFolds) {
        if (cp >= fold.first && cp <= fold.last) {
            return fold.base;
        }
    }
    // Whatever the table misses becomes a space and so ends a word. That covers code points above
    // 0xFF and also the signs 0xD7 and 0xF7, which sit in gaps between the ranges.
    return " ";
}

} // namespace

bool isAudioExtension(const std::string& extension) {
    return audio::fileTypeForFileExtension(extension) != 0;
}

// Builds a short ASCII name of at most 12 characters before any channel id is added: fold to plain
// letters, split into words, capitalise each word, then join them or take the initials.
std::string abbreviateChannelName(const std::string& name, const std::string& channelId) {
    // Decode UTF-8 leniently; anything that is not a Latin letter or digit separates words.
    std::string folded;
    for (size_t i = 0; i < name.size();) {
        const auto lead = static_cast<unsigned char>(name[i]);
        uint32_t cp = lead;
        size_t length = 1;
        if (lead >= 0xC0 && lead < 0xE0) {
            length = 2;
            // The lead byte gives the length and the top bits. For the bytes C3 A9, 0xC3 & 0x1F is
            // 3, and 3 << 6 joined with 0x29 gives 0xE9, which folds to "e".
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            length = 3;
            cp = lead & 0x0F;
        } else if (lead >= 0xF0) {
            length = 4;
            cp = lead & 0x07;
        } else if (lead >= 0x80) {
            // A continuation byte without a lead becomes the replacement character, which folds to
            // a space.
            cp = 0xFFFD;
        }
        // Bounded by the end of the name, so a sequence cut short is decoded from the bytes that
        // are there.
        for (size_t k = 1; k < length && i + k < name.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3F);
        }
        folded += foldCodePoint(cp);
        i += length;
    }
    // Starts with one empty word so that back() is valid. A new word is opened only after a
    // non-empty one, so a run of separators makes no empty words between.
    std::vector<std::string> words(1);
    for (const char c : folded) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            words.back().push_back(c);
        } else if (!words.back().empty()) {
            words.emplace_back();
        }
    }
    // A trailing separator, or a name without letters or digits, leaves one empty word at the end.
    // Removing it makes word[0] valid in the loop below.
    if (words.back().empty()) {
        words.pop_back();
    }
    std::string joined;
    std::string initials;
    for (std::string& word : words) {
        if (word[0] >= 'a' && word[0] <= 'z') {
            word[0] = static_cast<char>(word[0] - 'a' + 'A');
        }
        joined += word;
        initials += word[0];
    }
    // "Jazz at Night" joins to JazzAtNight, 11 characters, and is kept. "Late Night Classics"
    // would be 17, so it becomes LNC. A single long word has no useful initials and is cut to its
    // first 12 characters.
    std::string abbreviation = joined.size() <= 12 ? joined : (words.size() >= 2 ? initials : joined);
    abbreviation = abbreviation.substr(0, 12);
    // A name with no Latin letter or digit ends up here; as channel 2 it becomes Ch2.
    if (abbreviation.empty()) {
        abbreviation = "Ch" + channelId;
    }
    if (abbreviation == "My") {
        abbreviation = "My" + channelId;
    }
    return abbreviation;
}

// Fills a MusicLibrary while scan runs. The library's root_ must be set before any method is
// called, because the link checks compare against it. It holds only a reference, so the library
// must outlive it.
class LibraryScanner {
public:
    explicit LibraryScanner(MusicLibrary& library)
        : library_(library) {}

    void addChannel(const std::string& name, const std::vector<fs::path>& files) {
        Channel channel;
        for (const fs::path& file : files) {
            if (auto index = addSong(file)) {
                channel.songIndexes.push_back(*index);
            }
        }
        // A folder that yields no song makes no channel and uses up no id, so the ids run from 1
        // without gaps.
        if (channel.songIndexes.empty()) {
            return;
        }
        channel.id = std::to_string(library_.channels_.size() + 1);
        channel.name = name;
        channel.abbreviation = abbreviateChannelName(name, channel.id);
        library_.channels_.push_back(std::move(channel));
    }

    // Audio files under `folder` (recursively for subfolders), in name order, with symbolic
    // links kept only when their target lies inside the root.
    std::vector<fs::path> audioFiles(const fs::path& folder, bool recursive) const {
        std::vector<fs::path> found;
        collect(folder, recursive, 0, found);
        // Directory iteration has no fixed order; sorting keeps the song order the same from scan
        // to scan.
        std::sort(found.begin(), found.end());
        return found;
    }

private:
    void collect(const fs::path& folder, bool recursive, int depth, std::vector<fs::path>& found) const {
        std::error_code ec;
        // A folder that cannot be read just ends the loop and adds nothing. The checks inside
        // share ec, but a successful increment clears it, so one bad entry does not stop the rest.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path path = it->path();
            if (path.filename().string().starts_with(".")) {
                continue;
            }
            const bool isLink = it->is_symlink(ec);
            if (it->is_directory(ec)) {
                // Linked folders are not followed: they could lead outside or loop.
                if (recursive && !isLink && depth < kMaxFolderDepth) {
                    collect(path, recursive, depth + 1, found);
                }
            } else if (it->is_regular_file(ec) && isAudioExtension(lowerExtension(path))) {
                // The regular-file test follows links, so the real target is resolved and checked
                // against the root here.
                const fs::path real = fs::canonical(path, ec);
                if (!ec && isInside(real, library_.root_)) {
                    // The path as found is kept, not its target, so sorting and the fallback names
                    // use the link's own name.
                    found.push_back(path);
                }
            }
        }
    }

    // The name depends on the key alone while it is free. Two links to one song share a key, so
    // the second is hashed again with salt 1 and gets a name of its own.
    std::string uniqueName(const std::string& key, const std::string& extension,
                           const std::map<std::string, size_t>& taken) const {
        for (uint64_t salt = 0;; ++salt) {
            std::string name = hex64(fnv1a(key, salt)) + "." + extension;
            if (!taken.count(name)) {
                return name;
            }
        }
    }

    // Returns the picture's index, or -1 when the bytes are no image type that is served. Only the
    // first bytes matter, so callers may pass a short head or the entire picture.
    int addPicture(const fs::path& path, bool isEmbedded, std::string_view headBytes) {
        // The prefix keeps an embedded picture and a plain image file apart even if their paths
        // were equal.
        const std::string key = (isEmbedded ? "embedded:" : "file:") + path.string();
        if (auto it = pictureByPath_.find(key); it != pictureByPath_.end()) {
            return it->second;
        }
        const auto [mime, extension] = sniffImage(headBytes);
        if (mime.empty()) {
            // The refusal is remembered too, so the same source is not examined again.
            pictureByPath_[key] = -1;
            return -1;
        }
        Picture picture;
        picture.fileName = uniqueName(key, extension, library_.pictureByFileName_);
        picture.mimeType = mime;
        picture.path = path;
        picture.isEmbedded = isEmbedded;
        // Taken before the push, so it is the position the picture is about to get. Indexes stay
        // valid as the vector grows, where pointers would not.
        const int index = static_cast<int>(library_.pictures_.size());
        library_.pictureByFileName_[picture.fileName] = static_cast<size_t>(index);
        library_.pictures_.push_back(std::move(picture));
        pictureByPath_[key] = index;
        return index;
    }

    int folderPicture(const fs::path& folder) {
        static const std::array<const char*, 6> kNames = {"cover.jpg",  "folder.jpg", "cover.png",
                                                          "folder.png", "cover.jpeg", "folder.jpeg"};
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::string lower = it->path().filename().string();
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (std::find(kNames.begin(), kNames.end(), lower) == kNames.end() || !it->is_regular_file(ec)) {
                continue;
            }
            // A cover may be a link, and is used only if its target lies inside the root. Keying
            // by the target lets all songs of a folder share one Picture.
            const fs::path real = fs::canonical(it->path(), ec);
            if (ec || !isInside(real, library_.root_)) {
                continue;
            }
            // Sixteen bytes are enough, as the longest signature checked has eight.
            const int index = addPicture(real, false, readHead(real, 16));
            // A file with a cover's name but other contents is passed over and the search goes on.
            if (index >= 0) {
                return index;
            }
        }
        return -1;
    }

    // Adds one song and returns its index, or nothing when the path no longer resolves. A file
    // TagLib cannot read is still added, named after its file.
    std::optional<size_t> addSong(const fs::path& file) {
        std::error_code ec;
        Song song;
        song.path = fs::canonical(file, ec);
        if (ec) {
            return std::nullopt;
        }
        song.extension = lowerExtension(file);
        song.mimeType = mimeTypeForExtension(song.extension);
        const std::string stem = file.stem().string();
        // Splits at the first " - ", which is three characters long: "Foo - Bar - Live" gives
        // artist "Foo" and title "Bar - Live". Without one the whole stem is the title.
        const size_t dash = stem.find(" - ");
        std::string fallbackArtist = dash == std::string::npos ? "Unknown Artist" : stem.substr(0, dash);
        std::string fallbackTitle = dash == std::string::npos ? stem : stem.substr(dash + 3);
        const std::string realText = song.path.string();
        TagLib::FileRef ref(realText.c_str(), true, TagLib::AudioProperties::Fast);
        std::string embedded;
        if (!ref.isNull()) {
            if (TagLib::Tag* tag = ref.tag()) {
                song.artist = tagText(tag->artist());
                song.title = tagText(tag->title());
                song.album = tagText(tag->album());
            }
            if (TagLib::AudioProperties* properties = ref.audioProperties()) {
                song.lengthSeconds = properties->lengthInSeconds();
                song.bitrateKbps = properties->bitrate();
            }
            embedded = embeddedPictureBytes(ref.file());
        }
        // The artist from the file name is used only along with the title from it. A file tagged
        // with a title but no artist gets "Unknown Artist" instead of a guess.
        if (song.title.empty()) {
            song.title = fallbackTitle;
            if (song.artist.empty()) {
                song.artist = fallbackArtist;
            }
        }
        // Also catches a stem that begins with " - ", whose artist part is empty.
        if (song.artist.empty()) {
            song.artist = "Unknown Artist";
        }
        song.pictureIndex = embedded.empty() ? -1 : addPicture(song.path, true, embedded);
        // Reached both when nothing is embedded and when the embedded data is of an unknown type.
        // The folder searched is the one the file was found in, not that of a link's target.
        if (song.pictureIndex < 0) {
            song.pictureIndex = folderPicture(file.parent_path());
        }
        // Hashing the path relative to the root keeps song names the same when the whole music
        // folder is moved.
        const fs::path relative = song.path.lexically_relative(library_.root_);
        song.fileName = uniqueName(relative.string(), song.extension, library_.songByFileName_);
        // The size before the push is the index the new song will have.
        library_.songByFileName_[song.fileName] = library_.songs_.size();
        library_.songs_.push_back(std::move(song));
        return library_.songs_.size() - 1;
    }

    MusicLibrary& library_;
    // Picture index by prefixed path, with -1 for sources already refused. Needed only during the
    // scan.
    std::map<std::string, int> pictureByPath_;
};

// Returns null on failure, with the reason in error if the caller passed one. On success the
// library is handed out as const, so threads sharing it only read.
std::shared_ptr<const MusicLibrary> MusicLibrary::scan(const fs::path& root, std::string* error) {
    auto fail = [&](const std::string& message) -> std::shared_ptr<const MusicLibrary> {
        if (error) {
            *error = message;
        }
        return nullptr;
    };
    std::error_code ec;
    // Resolved once here, since isInside compares canonical song and cover paths with this root.
    const fs::path real = fs::canonical(root, ec);
    if (ec) {
        return fail("music folder " + root.string() + ": " + ec.message());
    }
    if (!fs::is_directory(real, ec)) {
        return fail("music folder " + root.string() + " is not a folder");
    }
    auto library = std::make_shared<MusicLibrary>();
    library->root_ = real;
    LibraryScanner scanner(*library);
    std::vector<fs::path> subfolders;
    for (fs::directory_iterator it(real, ec), end; !ec && it != end; it.increment(ec)) {
        // Entry checks get their own error code, so a failure on one entry is not taken for a
        // failed listing in the test after the loop.
        std::error_code entryError;
        // Linked folders make no channel, in line with collect, which does not follow them either.
        if (it->is_directory(entryError) && !it->is_symlink(entryError) &&
            !it->path().filename().string().starts_with(".")) {
            subfolders.push_back(it->path());
        }
    }
    if (ec) {
        return fail("music folder " + root.string() + ": " + ec.message());
    }
    // This order decides the channel ids, so adding or removing a folder can renumber those sorted
    // after it.
    std::sort(subfolders.begin(), subfolders.end());
    for (const fs::path& folder : subfolders) {
        scanner.addChannel(folder.filename().string(), scanner.audioFiles(folder, true));
    }
    // The file name is empty when the root is "/", so a fixed name stands in.
    const std::string rootName = real.filename().empty() ? "Music" : real.filename().string();
    // Not recursive, because the subfolders already have channels of their own. It comes last:
    // with subfolders A and B holding songs, loose files become channel 3.
    scanner.addChannel(rootName, scanner.audioFiles(real, false));
    if (library->channels_.empty()) {
        return fail("music folder " + root.string() + " holds no audio files");
    }
    return library;
}

// The pointer leads into this library and is valid only while the library is alive; the same holds
// for findSong and findPicture.
const Channel* MusicLibrary::findChannel(const std::string& id) const {
    for (const Channel& channel : channels_) {
        if (channel.id == id) {
            return &channel;
        }
    }
    return nullptr;
}

const Song* MusicLibrary::findSong(const std::string& fileName) const {
    const auto it = songByFileName_.find(fileName);
    // The name is only a map key and never becomes part of a path, so an unknown name simply finds
    // nothing.
    return it == songByFileName_.end() ? nullptr : &songs_[it->second];
}

const Picture* MusicLibrary::findPicture(const std::string& fileName) const {
    const auto it = pictureByFileName_.find(fileName);
    return it == pictureByFileName_.end() ? nullptr : &pictures_[it->second];
}

// Reads from disk on each call, so a file removed or changed since the scan can give nothing even
// for a known picture.
std::optional<std::string> MusicLibrary::readPicture(const Picture& picture) {
    if (picture.isEmbedded) {
        const std::string pathText = picture.path.string();
        // Passing false skips the audio properties, which are not needed here. The picture is
        // chosen by the same function as in the scan, so an unchanged file gives the one whose
        // type was recorded.
        TagLib::FileRef ref(pathText.c_str(), false);
        if (ref.isNull()) {
            return std::nullopt;
        }
        std::string bytes = embeddedPictureBytes(ref.file());
        return bytes.empty() ? std::nullopt : std::optional<std::string>(std::move(bytes));
    }
    std::error_code ec;
    const uintmax_t size = fs::file_size(picture.path, ec);
    std::ifstream in(picture.path, std::ios::binary);
    if (ec || !in) {
        return std::nullopt;
    }
    std::string bytes(static_cast<size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    // Fewer bytes than the size measured above means the file shrank or a read failed; no partial
    // image is returned.
    if (in.gcount() != static_cast<std::streamsize>(size)) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace ondabar::station
