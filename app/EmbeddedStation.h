#pragma once

#include "station/StationList.h"

#include <QString>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ondabar {

namespace station {
class Station;
}

// The radio service the app runs for itself when no other is configured: a station on
// 127.0.0.1 (a free port) over the user's music folder when it holds audio, otherwise over the
// generated demo library (made once, in a child process, and cached under
// $XDG_CACHE_HOME/ondabar/demo; a progress line is shown when stderr is a terminal), with the
// user's own stations (standardStationsFile(), or a file given for one run) as channels after the
// library's. Main thread. `start` is best called before the process starts threads of its own
// (see DemoLibraryProcess.h).
class EmbeddedStation {
public:
    enum class Library { MusicFolderOrDemo, Demo };

    // `stationsFile` empty: the standard stations file, when there is one (a broken one is logged
    // and left out). A given file that cannot be used makes the start fail. Null, with one log
    // line and the reason in `error` (when given), when no station could be started.
    static std::unique_ptr<EmbeddedStation> start(Library library, const std::string& stationsFile = {},
                                                  std::string* error = nullptr);
    // Serves the library in `folder` and `stations`. Null with `error` set when the folder cannot be
    // served or the address cannot be used.
    static std::unique_ptr<EmbeddedStation> serve(const std::filesystem::path& folder,
                                                  std::vector<station::LiveStation> stations,
                                                  std::string* error);
    // $XDG_CONFIG_HOME/ondabar/stations.m3u, beside the preferences.
    static std::filesystem::path standardStationsFile();
    // The stations of `file`, or of the standard stations file when `file` is empty (none when it
    // does not exist). Empty, with `error` set, for a file that cannot be used.
    static std::optional<std::vector<station::LiveStation>> loadStations(const std::string& file,
                                                                         std::string* error);
    ~EmbeddedStation();

    QString baseUrl() const;
    // The stations file it serves (the standard one unless another was given for the run).
    const std::filesystem::path& stationsFile() const { return stationsFile_; }
    // Serves `stations` as its live channels from now on (the file was edited). Any thread.
    void setStations(std::vector<station::LiveStation> stations);

private:
    explicit EmbeddedStation(std::unique_ptr<station::Station> station);
    static std::unique_ptr<EmbeddedStation> startServing(Library library, const std::string& stationsFile,
                                                         std::string* failure);
    // A channel list saved from an earlier run that names other channels than this station
    // serves (the music folder or the stations changed) is dropped, so it is fetched again.
    void forgetOutdatedChannelList(const std::vector<station::LiveStation>& stations) const;

    std::unique_ptr<station::Station> station_;
    std::filesystem::path stationsFile_;
};

} // namespace ondabar
