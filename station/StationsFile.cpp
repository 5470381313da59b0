#include "station/StationsFile.h"

#include "datasources/playlists/Playlist.h"
#include "datasources/playlists/PlaylistLocation.h"
#include "datasources/playlists/PlaylistSniffer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace ondabar::station {

namespace {

bool fail(std::string* error, const std::string& message) {
    if (error)
        *error = message;
    return false;
}

std::string_view trimmedLine(std::string_view line) {
    while (!line.empty() &&
           (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
        line.remove_prefix(1);
    return line;
}

bool startsWithExtinf(std::string_view line) {
    constexpr std::string_view kTag = "#EXTINF:";
    if (line.size() < kTag.size())
        return false;
    for (size_t i = 0; i < kTag.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(line[i])) != kTag[i])
            return false;
    return true;
}

std::string hostOf(std::string_view url) {
    const size_t start = url.find("://");
    if (start == std::string_view::npos)
        return std::string(url);
    const size_t end = url.find_first_of("/?#", start + 3);
    std::string host(
        url.substr(start + 3, end == std::string_view::npos ? std::string_view::npos : end - start - 3));
    if (const size_t at = host.rfind('@'); at != std::string::npos)
        host = host.substr(at + 1);
    return host;
}

// One line of text: control characters (line breaks among them) become blanks.
std::string oneLine(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        out += byte < 0x20 || byte == 0x7F ? ' ' : c;
    }
    const std::string_view kept = trimmedLine(out);
    return std::string(kept);
}

std::optional<std::string> readWholeFile(const std::filesystem::path& file, bool* missing,
                                         std::string* error) {
    *missing = false;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) {
            *missing = true;
            return std::string();
        }
        fail(error, "cannot read " + file.string() + ": " + std::strerror(errno));
        return std::nullopt;
    }
    std::string text(playlist::kMaxPlaylistBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > playlist::kMaxPlaylistBytes) {
        fail(error, "the stations file " + file.string() + " is larger than 1 MiB");
        return std::nullopt;
    }
    return text;
}

bool isM3uFile(const std::filesystem::path& file) {
    const std::string path = file.string();
    return playlist::formatForExtension(playlist::extensionOfPath(path)) == playlist::Format::M3u;
}

} // namespace

std::optional<std::string> stationUrlRefusal(std::string_view url) {
    if (url.empty())
        return "no URL was given";
    for (const char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            return "a URL holds no blanks or control characters";
    const std::string scheme = playlist::schemeOf(url);
    if (scheme.empty())
        return "it is not a URL (it has no scheme such as https://)";
    if (scheme != "http" && scheme != "https")
        return "only http and https stations can be played; this one is " + scheme;
    const auto target = playlist::targetForUrl(url);
    if (!target || target->kind != playlist::Target::Kind::Http || hostOf(url).empty())
        return "the URL names no host";
    return std::nullopt;
}

std::string withStationAdded(const std::string& text, const LiveStation& station) {
    std::string out = text;
    if (trimmedLine(out).empty())
        out = "#EXTM3U\n";
    else if (out.back() != '\n')
        out += '\n';
    std::string name = oneLine(station.name);
    if (name.empty())
        name = hostOf(station.url);
    out += "#EXTINF:-1," + name + "\n" + station.url + "\n";
    return out;
}

std::optional<std::string> withStationRemoved(const std::string& text, const std::string& url) {
    // Lines with their ends, so that everything else is written back byte for byte.
    std::vector<std::string_view> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const size_t next = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(std::string_view(text).substr(at, next - at));
        at = next;
    }
    std::optional<size_t> found;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (trimmedLine(lines[i]) == url) {
            found = i;
            break;
        }
    }
    if (!found)
        return std::nullopt;
    // The "#EXTINF" line that names the entry: the last one before it, with only comments or blank
    // lines between (an "#EXTINF" names the next location).
    std::optional<size_t> info;
    for (size_t i = *found; i-- > 0;) {
        const std::string_view line = trimmedLine(lines[i]);
        if (startsWithExtinf(line)) {
            info = i;
            break;
        }
        if (!line.empty() && line[0] != '#')
            break;
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i)
        if (i != *found && (!info || i != *info))
            out += lines[i];
    return out;
}

bool writeFileAtomically(const std::filesystem::path& file, const std::string& text, std::string* error) {
    const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
    std::string pattern = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return fail(error, "cannot write into " + folder.string() + ": " + std::strerror(errno));
    struct stat existing {};
    if (::stat(file.c_str(), &existing) == 0) {
        ::fchmod(fd, existing.st_mode & 07777);
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0644 & ~mask);
    }
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int saved = n < 0 ? errno : ENOSPC;
            ::close(fd);
            ::unlink(pattern.c_str());
            return fail(error, "cannot write " + file.string() + ": " + std::strerror(saved));
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    if (::fdatasync(fd) != 0 || ::close(fd) != 0) {
        const int saved = errno;
        ::unlink(pattern.c_str());
        return fail(error, "cannot write " + file.string() + ": " + std::strerror(saved));
    }
    if (::rename(pattern.c_str(), file.c_str()) != 0) {
        const int saved = errno;
        ::unlink(pattern.c_str());
        return fail(error, "cannot replace " + file.string() + ": " + std::strerror(saved));
    }
    // The rename itself on the disk.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

bool addStationToFile(const std::filesystem::path& file, const LiveStation& station, std::string* error) {
    if (const auto refusal = stationUrlRefusal(station.url))
        return fail(error, station.url + " cannot be added: " + *refusal);
    if (!isM3uFile(file))
        return fail(error, "stations are added to M3U files only, and " + file.string() + " is none");
    bool missing = false;
    const auto text = readWholeFile(file, &missing, error);
    if (!text)
        return false;
    if (!missing) {
        std::string ignored;
        if (const auto stations = readStationsFileIfAny(file, &ignored))
            for (const LiveStation& known : *stations)
                if (known.url == station.url)
                    return fail(error, station.url + " is one of your stations already (" + known.name + ")");
    } else {
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        if (ec)
            return fail(error, "cannot make " + file.parent_path().string() + ": " + ec.message());
    }
    return writeFileAtomically(file, withStationAdded(*text, station), error);
}

bool removeStationFromFile(const std::filesystem::path& file, const std::string& url, std::string* error) {
    bool missing = false;
    const auto text = readWholeFile(file, &missing, error);
    if (!text)
        return false;
    const auto changed = missing ? std::nullopt : withStationRemoved(*text, url);
    if (!changed)
        return fail(error, url + " is not in " + file.string());
    return writeFileAtomically(file, *changed, error);
}

std::optional<std::vector<LiveStation>> readStationsFileIfAny(const std::filesystem::path& file,
                                                              std::string* error) {
    bool missing = false;
    const auto text = readWholeFile(file, &missing, error);
    if (!text)
        return std::nullopt;
    if (missing)
        return std::vector<LiveStation>();
    // An M3U with no entry at all (its last station removed) names no station, and is no error.
    if (isM3uFile(file) && !playlist::hasHlsTags(*text) &&
        playlist::parse(playlist::Format::M3u, *text).entries.empty())
        return std::vector<LiveStation>();
    return readStationsFile(file, error);
}

} // namespace ondabar::station
