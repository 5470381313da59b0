#pragma once

// "Record" in the menu: records what the player reads (recording/StreamRecorder.h) into the user's
// recordings folder, one file per title, until it is switched off, the program quits, or the
// recording stops by itself (a full disk, a folder that cannot be written, a stream that cannot be
// recorded), which `stopped` reports with the reason; playback goes on in every case.
//
// The folder is the preference "recordingFolder", else "Ondabar recordings" in the user's music
// folder ($XDG_MUSIC_DIR).
//
// Thread contract: main thread; the recorder's reports from its threads are posted here.

#include "app/AudioPlayerPort.h"

#include <QObject>
#include <QString>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ondabar {

class UserDefaults;
namespace recording {
class StreamRecorder;
}

class RecordingControl : public QObject {
    Q_OBJECT
public:
    static const QString kFolderKey;
    static std::filesystem::path defaultFolder();

    explicit RecordingControl(std::shared_ptr<UserDefaults> preferences);
    // Closes the file being written, as partial, and waits until it has its final name.
    ~RecordingControl() override;

    void attach(std::shared_ptr<AudioPlayerPort> player) { player_ = std::move(player); }
    std::filesystem::path folder() const;
    bool isRecording() const { return recorder_ != nullptr; }

    // False, with `error` set to the reason in words, when nothing can be recorded.
    bool start(QString* error);
    void stop();
    // The name of a song or station whose stream announces no titles of its own.
    void setItemTitle(const QString& url, const QString& title);

Q_SIGNALS:
    void recordingChanged(bool isRecording);
    void fileFinished(const QString& path, bool partial);
    // The recording ended by itself.
    void stopped(const QString& reason);

private:
    std::shared_ptr<UserDefaults> preferences_;
    std::shared_ptr<AudioPlayerPort> player_;
    std::shared_ptr<recording::StreamRecorder> recorder_;
    std::vector<std::shared_ptr<recording::StreamRecorder>> finishing_; // switched off, still writing
};

} // namespace ondabar
