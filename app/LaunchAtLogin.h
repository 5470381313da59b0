#pragma once

#include "app/platform/UserDefaults.h"

#include <QByteArray>
#include <QString>

#include <filesystem>
#include <optional>

namespace ondabar {

// Whether the tray client starts with the desktop session. The preference "launchAtLogin" (a
// boolean, off unless set) records the choice; the desktop acts on the autostart entry
// $XDG_CONFIG_HOME/autostart/ondabar.desktop (~/.config/autostart when XDG_CONFIG_HOME is not an
// absolute path), which `set` writes or removes along with it. Main thread (or any one thread).
class LaunchAtLogin {
public:
    static const QString kPreferenceKey;

    static std::filesystem::path autostartFile();
    static bool isEnabled(const UserDefaults& defaults);

    // Writes the autostart entry for `program` (an absolute path) and stores true, or removes the
    // entry and stores false. The entry is written atomically, so a desktop never reads half of
    // it. Returns false with `error` set, leaving the preference as it was, when the entry cannot
    // be written or removed or the preference cannot be stored (a new entry is then taken back;
    // a removed one stays removed).
    static bool set(UserDefaults& defaults, bool enabled, const std::filesystem::path& program,
                    QString* error);

    // The autostart entry that starts `program`; nullopt when the path cannot be written in an
    // entry's Exec line (not absolute, or holding control characters).
    static std::optional<QByteArray> entryFor(const std::filesystem::path& program);
};

} // namespace ondabar
