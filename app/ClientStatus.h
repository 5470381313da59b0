#pragma once

#include "app/StatusView.h"

#include <QString>

namespace ondabar {

// What the client is doing, as every view shows it: the song line while it matters, the status
// item's image and tool tip, the terminal menu's status line and the desktop's media widgets.
struct ClientStatus {
    enum class Kind {
        Idle,       // nothing plays and nothing goes wrong
        Connecting, // a song or station was handed to the player, or the radio service is asked,
                    // and no audio has come yet
        Buffering,  // the playing item waits for data again
        Playing,
        Paused,
        Failed, // something the user asked for does not work: `reason` says what
    };

    Kind kind = Kind::Idle;
    // Whom it is about: the station or song being connected or failing; for the radio service
    // "the radio service" while connecting and empty for its failures (the reason names it).
    QString name;
    // Failed: the cause in words ("connection refused", "not found (HTTP 404)").
    QString reason;
    // Failed: the player keeps trying.
    bool retrying = false;
    // Failed: the song was passed over for the next one.
    bool skipped = false;
    // Connecting: music follows once it has connected (false while the radio service is asked
    // for its channels at the start, before the user asked for anything).
    bool toPlay = true;

    static ClientStatus idle() { return {}; }
    static ClientStatus connecting(QString name, bool toPlay = true) {
        return {Kind::Connecting, std::move(name), {}, false, false, toPlay};
    }
    static ClientStatus of(Kind kind) { return {kind, {}, {}, false, false, true}; }
    static ClientStatus failed(QString name, QString reason, bool retrying = false, bool skipped = false) {
        return {Kind::Failed, std::move(name), std::move(reason), retrying, skipped, true};
    }

    // While a connection is in progress or something fails, the status takes the song line's
    // place; otherwise the song line shows the song.
    bool takesSongLinePlace() const { return kind == Kind::Connecting || kind == Kind::Failed; }
    // The status in a sentence; `songLine` is what the song line shows of the song (may be empty):
    // "Connecting to Dead Station...", "Dead Station: connection refused - retrying",
    // "Playing: Nova Brass - [Morning Tide]", "Paused: ...", "Idle".
    QString text(const QString& songLine) const;
    StatusIcon icon() const;
    // The MPRIS PlaybackStatus: "Playing" while it plays or is on its way to, "Paused", else
    // "Stopped".
    QString playbackStatus() const;

    bool operator==(const ClientStatus&) const = default;
};

} // namespace ondabar
