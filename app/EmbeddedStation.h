#pragma once

#include <QString>

#include <memory>

namespace ondabar {

namespace station {
class Station;
}

// The radio service the app runs for itself when no other is configured: a station on
// 127.0.0.1 (a free port) over the user's music folder when it holds audio, otherwise over the
// generated demo library (made once, in a child process, and cached under
// $XDG_CACHE_HOME/ondabar/demo; a progress line is shown when stderr is a terminal).
// `start` is best called before the process starts threads of its own (see DemoLibraryProcess.h).
class EmbeddedStation {
public:
    enum class Library { MusicFolderOrDemo, Demo };

    // Null, with one log line, when no station could be started.
    static std::unique_ptr<EmbeddedStation> start(Library library);
    ~EmbeddedStation();

    QString baseUrl() const;

private:
    explicit EmbeddedStation(std::unique_ptr<station::Station> station);
    std::unique_ptr<station::Station> station_;
};

} // namespace ondabar
