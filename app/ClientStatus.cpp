#include "app/ClientStatus.h"

namespace ondabar {

namespace {

QString withSong(const QString& state, const QString& songLine) {
    return songLine.isEmpty() ? state : QStringLiteral("%1: %2").arg(state, songLine);
}

} // namespace

QString ClientStatus::text(const QString& songLine) const {
    switch (kind) {
    case Kind::Idle:
        return withSong(QStringLiteral("Idle"), songLine);
    case Kind::Connecting:
        return name.isEmpty() ? QStringLiteral("Connecting...")
                              : QStringLiteral("Connecting to %1...").arg(name);
    case Kind::Buffering:
        return withSong(QStringLiteral("Buffering"), songLine);
    case Kind::Playing:
        return withSong(QStringLiteral("Playing"), songLine);
    case Kind::Paused:
        return withSong(QStringLiteral("Paused"), songLine);
    case Kind::Failed: {
        QString line = name.isEmpty() ? reason : QStringLiteral("%1: %2").arg(name, reason);
        if (retrying) {
            line += QStringLiteral(" - retrying");
        } else if (skipped) {
            line += QStringLiteral(" - skipped");
        }
        return line;
    }
    }
    return {};
}

StatusIcon ClientStatus::icon() const {
    switch (kind) {
    case Kind::Connecting:
        return toPlay ? StatusIcon::Playing : StatusIcon::Idle;
    case Kind::Buffering:
    case Kind::Playing:
        return StatusIcon::Playing;
    case Kind::Failed:
        return StatusIcon::Problem;
    case Kind::Idle:
    case Kind::Paused:
        break;
    }
    return StatusIcon::Idle;
}

QString ClientStatus::playbackStatus() const {
    switch (icon()) {
    case StatusIcon::Playing:
        return QStringLiteral("Playing");
    case StatusIcon::Idle:
        return kind == Kind::Paused ? QStringLiteral("Paused") : QStringLiteral("Stopped");
    case StatusIcon::Problem:
        break;
    }
    return QStringLiteral("Stopped");
}

} // namespace ondabar
