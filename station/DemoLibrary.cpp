/*
 * Builds a library of synthesized, tagged MP3 songs with cover pictures and keeps it in a cache
 * folder. ensureDemoLibrary reuses the cached library if its marker file still matches the options
 * and the files on disk; otherwise generateDemoLibrary fills a temporary folder, which is then
 * renamed into place. Generation first draws every song plan on one thread and then lets worker
 * threads synthesize, encode, write and tag the songs. The marker is written last, so a folder
 * from an interrupted run does not count as complete.
 */
#include "station/DemoLibrary.h"

#include "station/PngWriter.h"
#include "station/Synth.h"

#include <lame.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace ondabar::station {

namespace {

constexpr int kBitrateKbps = 128;
constexpr int kCoverPixels = 240;
constexpr const char* kMarkerName = ".complete";

constexpr std::array<const char*, 3> kChannelNames = {"Dawn Chorus", "Night Shift", "Sunday Drive"};
constexpr std::array<const char*, 12> kAdjectives = {"Velvet",  "Paper", "Silver", "Quiet",
                                                     "Neon",    "Amber", "Hollow", "Golden",
                                                     "Distant", "Tidal", "Copper", "Lucky"};
constexpr std::array<const char*, 12> kNouns = {"Horizon", "Lanterns", "Harbour", "Engine",
                                                "Orchard", "Signal",   "Comet",   "Avenue",
                                                "Meadow",  "Static",   "Island",  "Radio"};

// LAME fills shared lookup tables when an encoder is set up; setting up one at a time keeps that
// free of races, while the encoding itself runs in parallel.
std::mutex& lameSetupMutex() {
    static std::mutex mutex;
    return mutex;
}

// TagLib keeps process-wide frame factories; tagging is quick, so it is done one file at a time.
std::mutex& taggingMutex() {
    static std::mutex mutex;
    return mutex;
}

// Everything a worker needs to make one song. Plans are complete before the threads start and are
// only read afterwards, so they need no lock.
struct SongPlan {
    fs::path path;
    std::string artist;
    std::string title;
    std::string album;
    int track = 0;
    uint64_t seed = 0;
};

// The upper bound is the last index, so twelve words are asked for as 0 to 11. The list must not
// be empty.
std::string pick(SeededRandom& random, const auto& words) {
    return words[static_cast<size_t>(random.between(0, static_cast<int>(words.size()) - 1))];
}

// Encodes the whole piece in memory at a constant bitrate. The encoder handle belongs to this call
// and is closed on each path out; error must not be null.
std::optional<std::string> encodeMp3(const SynthPiece& piece, std::string* error) {
    lame_t lame = nullptr;
    {
        std::lock_guard lock(lameSetupMutex());
        lame = lame_init();
        if (lame) {
            lame_set_num_channels(lame, 2);
            lame_set_in_samplerate(lame, piece.sampleRate);
            lame_set_out_samplerate(lame, 44100);
            lame_set_brate(lame, kBitrateKbps);
            lame_set_VBR(lame, vbr_off);
            lame_set_mode(lame, JOINT_STEREO);
            lame_set_quality(lame, 7);
            // Makes LAME reserve the first frame of the stream, which is overwritten with the
            // finished tag after the flush.
            lame_set_bWriteVbrTag(lame, 1);
            if (lame_init_params(lame) < 0) {
                lame_close(lame);
                lame = nullptr;
            }
        }
    }
    if (!lame) {
        *error = "the MP3 encoder could not be set up";
        return std::nullopt;
    }
    std::string mp3;
    std::vector<unsigned char> out(1 << 16);
    const size_t frames = piece.interleavedStereo.size() / 2;
    // LAME's documented worst case is 1.25 times the samples per channel plus 7200 bytes, here
    // 17440, so the 65536-byte output buffer is large enough. A bigger block needs this checked
    // again.
    constexpr size_t kBlockFrames = 8192;
    bool isOk = true;
    for (size_t first = 0; first < frames && isOk; first += kBlockFrames) {
        const size_t count = std::min(kBlockFrames, frames - first);
        // LAME does not write through the input pointer; its interface merely lacks const.
        const int written = lame_encode_buffer_interleaved(
            lame, const_cast<short*>(piece.interleavedStereo.data() + 2 * first), static_cast<int>(count),
            out.data(), static_cast<int>(out.size()));
        isOk = written >= 0;
        // A negative result is an error code; without the clamp it would turn into an enormous
        // size before the loop gets to see isOk.
        mp3.append(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(std::max(written, 0)));
    }
    // The encoder holds back samples between calls, so without the flush the end of the song would
    // be missing.
    const int flushed = isOk ? lame_encode_flush(lame, out.data(), static_cast<int>(out.size())) : -1;
    isOk = isOk && flushed >= 0;
    if (isOk) {
        mp3.append(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(flushed));
        // The first frame was reserved for the Info tag (length, encoder delay and padding).
        const size_t tagBytes = lame_get_lametag_frame(lame, out.data(), out.size());
        // lame_get_lametag_frame answers the size it needs when the buffer is too small, and 0
        // when there is no tag. The copy replaces bytes already in mp3 and must not run past them.
        if (tagBytes > 0 && tagBytes <= mp3.size()) {
            std::copy_n(out.data(), tagBytes, mp3.begin());
        }
    }
    lame_close(lame);
    if (!isOk) {
        *error = "the MP3 encoder failed";
        return std::nullopt;
    }
    return mp3;
}

bool writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The flush brings out errors of buffered writes, such as a full disk. A failed open ends here
    // too, because the stream stays in its failed state.
    return static_cast<bool>(out.flush());
}

// Makes one song from start to finish on a worker thread. The MP3 has to be on disk before
// tagging, because TagLib edits the file in place. Synthesis and encoding run in parallel; the
// tagging lock is taken only after them and held until the tags are saved.
bool makeSong(const SongPlan& plan, const DemoOptions& options, std::string* error) {
    const SynthPiece piece = synthesizePiece(plan.seed, options.minSongSeconds, options.maxSongSeconds);
    const std::optional<std::string> mp3 = encodeMp3(piece, error);
    if (!mp3) {
        return false;
    }
    if (!writeFile(plan.path, *mp3)) {
        *error = "cannot write " + plan.path.string();
        return false;
    }
    // The changed seed separates the picture's random sequence from the music's, while both still
    // follow from the plan.
    const std::string cover = makeCoverPng(plan.seed ^ 0xC0FE, kCoverPixels);
    std::lock_guard lock(taggingMutex());
    TagLib::MPEG::File file(plan.path.c_str(), false);
    // The argument true creates the ID3v2 tag, which a freshly encoded file does not have yet.
    TagLib::ID3v2::Tag* tag = file.isValid() ? file.ID3v2Tag(true) : nullptr;
    if (!tag) {
        *error = "cannot tag " + plan.path.string();
        return false;
    }
    tag->setArtist(TagLib::String(plan.artist, TagLib::String::UTF8));
    tag->setTitle(TagLib::String(plan.title, TagLib::String::UTF8));
    tag->setAlbum(TagLib::String(plan.album, TagLib::String::UTF8));
    tag->setTrack(static_cast<unsigned>(plan.track));
    tag->setGenre("Demo");
    auto* picture = new TagLib::ID3v2::AttachedPictureFrame;
    picture->setMimeType("image/png");
    picture->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
    picture->setPicture(TagLib::ByteVector(cover.data(), static_cast<unsigned>(cover.size())));
    tag->addFrame(picture); // the tag owns the frame from here on
    if (!file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers)) {
        *error = "cannot save the tags of " + plan.path.string();
        return false;
    }
    return true;
}

// First line of the marker. isComplete compares it as a whole, so a change to an option listed
// here, or to the wording, makes cached libraries count as outdated.
std::string optionsText(const DemoOptions& options) {
    std::ostringstream text;
    text << "ondabar demo 1 seed " << options.seed << " channels " << options.channelCount << " songs "
         << options.songsPerChannel << " seconds " << options.minSongSeconds << "-" << options.maxSongSeconds;
    return text.str();
}

// The marker lists the options and every file with its size; a library is complete when all of
// them are there with those sizes.
std::string markerText(const fs::path& folder, const DemoOptions& options) {
    std::vector<std::pair<std::string, uintmax_t>> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entryError;
        if (it->is_regular_file(entryError) && it->path().filename() != kMarkerName) {
            files.emplace_back(it->path().lexically_relative(folder).string(), it->file_size(entryError));
        }
    }
    // Directory iteration has no defined order; sorting makes the marker the same for the same
    // files.
    std::sort(files.begin(), files.end());
    std::string text = optionsText(options) + "\n";
    for (const auto& [name, size] : files) {
        text += std::to_string(size) + " " + name + "\n";
    }
    return text;
}

// Checks names and sizes only, not contents, and ignores files the marker does not list. A missing
// marker, different options, or a listed file that is gone or has another size all answer false.
bool isComplete(const fs::path& folder, const DemoOptions& options) {
    std::ifstream in(folder / kMarkerName);
    std::string line;
    if (!in || !std::getline(in, line) || line != optionsText(options)) {
        return false;
    }
    int count = 0;
    while (std::getline(in, line)) {
        // Only the first blank separates size from name, because names contain blanks themselves:
        // "5120 Dawn Chorus/cover.png" splits into "5120" and "Dawn Chorus/cover.png".
        const size_t blank = line.find(' ');
        if (blank == std::string::npos) {
            return false;
        }
        std::error_code ec;
        const uintmax_t size = fs::file_size(folder / line.substr(blank + 1), ec);
        if (ec || std::to_string(size) != line.substr(0, blank)) {
            return false;
        }
        ++count;
    }
    // Each channel has its songs and one cover.png: 3 channels of 4 songs need at least 3 * 5 = 15
    // entries. This catches a marker that was cut off after a whole line.
    return count >= options.channelCount * (options.songsPerChannel + 1);
}

// Folders left by a run that was killed while generating; an hour old at least, so a run that
// is generating right now keeps its own.
void removeStaleFolders(const fs::path& cacheFolder) {
    std::error_code ec;
    const auto limit = fs::file_time_type::clock::now() - std::chrono::hours(1);
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(cacheFolder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code entryError;
        // When the time cannot be read, last_write_time answers the earliest possible time, which
        // would pass as old; the entryError test after it keeps such a folder.
        if ((name.starts_with("demo.tmp-") || name.starts_with("demo.old-")) &&
            it->last_write_time(entryError) < limit && !entryError) {
            // Collected first and deleted after the loop, so the folder is not changed while it is
            // being iterated.
            stale.push_back(it->path());
        }
    }
    for (const fs::path& path : stale) {
        fs::remove_all(path, ec);
    }
}

} // namespace

// Fills folder, which must be empty or not exist yet. On failure it leaves behind what was already
// written, and removing that is up to the caller. The progress callback is called from worker
// threads.
bool generateDemoLibrary(const fs::path& folder, const DemoOptions& options, std::string* error) {
    std::string ignored;
    std::string& message = error ? *error : ignored;
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Leftover files would end up in the marker, since markerText lists whatever lies under the
    // folder. An error from is_empty also answers false and stops here.
    if (ec || !fs::is_empty(folder, ec)) {
        message = "cannot create an empty demo folder at " + folder.string();
        return false;
    }
    // All random draws happen in these loops, before any worker starts, so thread timing cannot
    // change which seed a song gets. Adding or moving a draw changes the songs that come after it.
    SeededRandom random(options.seed);
    std::vector<SongPlan> plans;
    for (int c = 0; c < options.channelCount; ++c) {
        const std::string channelName = c < static_cast<int>(kChannelNames.size())
                                            ? kChannelNames[static_cast<size_t>(c)]
                                            : "Channel " + std::to_string(c + 1);
        const fs::path channelFolder = folder / channelName;
        fs::create_directories(channelFolder, ec);
        if (ec || !writeFile(channelFolder / "cover.png", makeCoverPng(random.next(), kCoverPixels))) {
            message = "cannot write into " + channelFolder.string();
            return false;
        }
        for (int s = 0; s < options.songsPerChannel; ++s) {
            SongPlan plan;
            plan.artist = "The " + pick(random, kAdjectives) + " " + pick(random, kNouns);
            plan.title = pick(random, kAdjectives) + " " + pick(random, kNouns);
            plan.album = channelName + " Sessions";
            plan.track = s + 1;
            plan.seed = random.next();
            char prefix[16];
            // The number gives titles that were drawn twice in a channel different paths, as in
            // "03 Velvet Comet.mp3" and "07 Velvet Comet.mp3". Without it two workers could write
            // the same file at once.
            std::snprintf(prefix, sizeof prefix, "%02d ", s + 1);
            plan.path = channelFolder / (prefix + plan.title + ".mp3");
            plans.push_back(std::move(plan));
        }
    }
    const int total = static_cast<int>(plans.size());
    std::atomic<int> nextPlan{0};
    std::mutex resultMutex;
    int done = 0;             // guarded by resultMutex
    std::string firstFailure; // guarded by resultMutex
    auto work = [&] {
        // Each increment hands an index to exactly one worker, and a worker ends when it draws one
        // past the last plan. A failed song does not stop the others.
        for (int i = nextPlan++; i < total; i = nextPlan++) {
            std::string failure;
            const bool isOk = makeSong(plans[static_cast<size_t>(i)], options, &failure);
            // Held during the progress call as well, so calls come one at a time with done rising
            // by one. A slow callback therefore holds up the other workers, and failed songs count
            // as done too.
            std::lock_guard lock(resultMutex);
            if (!isOk && firstFailure.empty()) {
                firstFailure = failure;
            }
            ++done;
            if (options.progress) {
                options.progress(done, total);
            }
        }
    };
    // hardware_concurrency may answer 0, which becomes 1, and there are no more threads than
    // songs. The calling thread is one of them: 8 cores and 6 songs give 6 threads, 5 of them
    // started here.
    const int threadCount =
        std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, std::max(total, 1));
    std::vector<std::thread> threads;
    for (int t = 1; t < threadCount; ++t) {
        threads.emplace_back(work);
    }
    work();
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Read without the lock, which is fine only because all workers have been joined.
    if (!firstFailure.empty()) {
        message = firstFailure;
        return false;
    }
    // markerText runs before the marker is opened, so it lists the finished songs at their tagged
    // sizes. Nothing may change those files afterwards, or isComplete will reject the library.
    if (!writeFile(folder / kMarkerName, markerText(folder, options))) {
        message = "cannot write " + (folder / kMarkerName).string();
        return false;
    }
    return true;
}

// Answers the path of a complete library, generating one if needed. Several processes may run this
// at once: each builds in a folder of its own, and only the renames touch the shared name.
std::optional<fs::path> ensureDemoLibrary(const fs::path& cacheFolder, const DemoOptions& options,
                                          std::string* error) {
    const fs::path target = cacheFolder / "demo";
    if (isComplete(target, options)) {
        return target;
    }
    std::error_code ec;
    fs::create_directories(cacheFolder, ec);
    removeStaleFolders(cacheFolder);
    // The temporary folder lies next to the target, so the final rename stays within one file
    // system. mkdtemp replaces the X characters in pattern itself, which then holds the real path.
    std::string pattern = (cacheFolder / "demo.tmp-XXXXXX").string();
    if (ec || !::mkdtemp(pattern.data())) {
        if (error) {
            *error = "cannot create a folder in " + cacheFolder.string();
        }
        return std::nullopt;
    }
    const fs::path temporary = pattern;
    if (!generateDemoLibrary(temporary, options, error)) {
        fs::remove_all(temporary, ec);
        return std::nullopt;
    }
    // Set an old or broken library aside before renaming the new one into its place.
    if (fs::exists(target, ec)) {
        std::string oldPattern = (cacheFolder / "demo.old-XXXXXX").string();
        if (::mkdtemp(oldPattern.data())) {
            // mkdtemp served to find an unused name; its empty folder makes room for the old
            // library. If setting it aside fails, the old library stays where it is and the rename
            // below reports the error.
            fs::remove(oldPattern, ec);
            fs::rename(target, oldPattern, ec);
            fs::remove_all(oldPattern, ec);
        }
    }
    // A directory cannot be renamed over one that has files in it, so this fails when another
    // process has filled the target in the meantime.
    fs::rename(temporary, target, ec);
    if (ec) {
        fs::remove_all(temporary, ec);
        // Another run may have put a complete library there first.
        if (isComplete(target, options)) {
            return target;
        }
        if (error) {
            *error = "cannot move the demo library into " + target.string();
        }
        return std::nullopt;
    }
    return target;
}

// A relative XDG_CACHE_HOME is ignored, as the XDG rules ask. Without a usable HOME the result is
// /tmp/.cache/ondabar. The folder is only named here, not created.
fs::path defaultCacheFolder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache && cache[0] == '/') {
        return fs::path(cache) / "ondabar";
    }
    const char* home = std::getenv("HOME");
    return fs::path(home && home[0] ? home : "/tmp") / ".cache" / "ondabar";
}

} // namespace ondabar::station
