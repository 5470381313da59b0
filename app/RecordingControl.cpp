#include "app/RecordingControl.h"

#include "app/platform/UserDefaults.h"
#include "recording/StreamRecorder.h"

#include <QDir>
#include <QStandardPaths>

#include <algorithm>

namespace ondabar {

const QString RecordingControl::kFolderKey = QStringLiteral("recordingFolder");

std::filesystem::path RecordingControl::defaultFolder() {
    QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    if (music.isEmpty())
        music = QDir::homePath() + QStringLiteral("/Music");
    return std::filesystem::path(music.toStdString()) / "Ondabar recordings";
}

RecordingControl::RecordingControl(std::shared_ptr<UserDefaults> preferences)
    : preferences_(std::move(preferences)) {}

RecordingControl::~RecordingControl() {
    if (recorder_ && player_)
        player_->setPacketTap(nullptr);
    if (recorder_)
        recorder_->stopAndWait();
    for (const auto& recorder : finishing_)
        recorder->stopAndWait();
}

std::filesystem::path RecordingControl::folder() const {
    const auto configured = preferences_->stringForKey(kFolderKey);
    if (configured && !configured->trimmed().isEmpty())
        return std::filesystem::path(QDir::cleanPath(*configured).toStdString());
    return defaultFolder();
}

bool RecordingControl::start(QString* error) {
    if (recorder_)
        return true;
    if (!player_) {
        if (error)
            *error = QStringLiteral("there is no player to record");
        return false;
    }
    // The reports come from the recorder's threads and are posted here (a report still queued when
    // this object goes is dropped with it).
    auto post = [this](std::function<void()> task) {
        QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
    };
    recording::StreamRecorder::Events events;
    events.fileFinished = [this, post](const std::filesystem::path& path, bool partial) {
        const QString text = QString::fromStdString(path.string());
        post([this, text, partial] { Q_EMIT fileFinished(text, partial); });
    };
    events.stopped = [this, post](const std::string& reason) {
        const QString text = QString::fromStdString(reason);
        post([this, text] {
            if (!recorder_ || !recorder_->isStopped())
                return; // a report of a recording switched off meanwhile
            player_->setPacketTap(nullptr);
            finishing_.push_back(std::move(recorder_));
            Q_EMIT recordingChanged(false);
            Q_EMIT stopped(text);
        });
    };
    // A recorder switched off is kept until its thread has closed and renamed its last file, so
    // that no wait for the disk happens here.
    events.ended = [this, post] {
        post([this] {
            std::erase_if(finishing_,
                          [](const auto& recorder) { return recorder->isStopped() && recorder->hasEnded(); });
        });
    };
    std::string reason;
    auto recorder = recording::StreamRecorder::start(folder(), std::move(events), &reason);
    if (!recorder) {
        if (error)
            *error = QString::fromStdString(reason);
        return false;
    }
    if (!player_->setPacketTap(recorder)) {
        recorder->stop();
        if (error)
            *error = QStringLiteral("this player cannot be recorded");
        return false;
    }
    recorder_ = std::move(recorder);
    Q_EMIT recordingChanged(true);
    return true;
}

void RecordingControl::stop() {
    if (!recorder_)
        return;
    player_->setPacketTap(nullptr);
    // The file being written is closed as partial and renamed on the recorder's thread; the
    // recorder ends with its last reference, after its thread has.
    recorder_->stop();
    finishing_.push_back(std::move(recorder_));
    Q_EMIT recordingChanged(false);
}

void RecordingControl::setItemTitle(const QString& url, const QString& title) {
    if (recorder_)
        recorder_->setItemTitle(RPLQueueItemId(url.toStdString()), title.toStdString());
}

} // namespace ondabar
