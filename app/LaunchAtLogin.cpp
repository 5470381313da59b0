/*
 * Turns starting with the desktop session on or off by keeping two records in step: a desktop
 * entry in the autostart folder and a boolean preference. Switching on builds the entry text
 * first, then creates the folder and writes the file; switching off removes the file. The
 * preference is stored last in both cases, so an earlier failure leaves it untouched. Reading the
 * state consults the preference alone, not the file.
 */
#include "app/LaunchAtLogin.h"

#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>

namespace ondabar {

const QString LaunchAtLogin::kPreferenceKey = QStringLiteral("launchAtLogin");

namespace {

// Characters that make an Exec argument need double quotes.
constexpr std::string_view kReservedInExec = " \t\n\"'\\><~|&;$*?#()`";

// The desktop-entry string escapes: a backslash is written doubled.
QByteArray escapedString(const QByteArray& value) {
    QByteArray out;
    for (const char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return out;
}

// One Exec argument: quoted when it holds a reserved character (with ", `, $ and \ escaped inside
// the quotes), "%" doubled so it is not read as a field code; then the string escapes on top.
QByteArray execArgument(const QByteArray& argument) {
    // Two layers of escaping add up. The path /opt/a $b holds a space and a dollar sign, so it
    // becomes "/opt/a \$b" with the quotes, and the last step turns that into "/opt/a \\$b". The
    // path /opt/50% has no reserved character and becomes /opt/50%% without quotes.
    QByteArray quoted;
    const bool needsQuotes = std::any_of(argument.begin(), argument.end(), [](char c) {
        return kReservedInExec.find(c) != std::string_view::npos;
    });
    for (const char c : argument) {
        if (needsQuotes && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            quoted += '\\';
        }
        quoted += c;
        if (c == '%') {
            quoted += '%';
        }
    }
    if (needsQuotes) {
        quoted = '"' + quoted + '"';
    }
    return escapedString(quoted);
}

} // namespace

std::filesystem::path LaunchAtLogin::autostartFile() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base;
    // A relative or empty XDG_CONFIG_HOME counts as unset. With HOME missing or empty too, the
    // base is /tmp/.config.
    if (config && config[0] == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home && home[0] ? home : "/tmp") / ".config";
    }
    return base / "autostart" / "ondabar.desktop";
}

bool LaunchAtLogin::isEnabled(const UserDefaults& defaults) {
    return defaults.boolForKey(kPreferenceKey);
}

std::optional<QByteArray> LaunchAtLogin::entryFor(const std::filesystem::path& program) {
    const QByteArray path = QByteArray::fromStdString(program.string());
    // A newline in the path would end its line and start another key. The cast matters where char
    // is signed: the bytes of a non-ASCII UTF-8 letter are negative there and would pass for
    // control characters.
    if (!program.is_absolute() || std::any_of(path.begin(), path.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        })) {
        return std::nullopt;
    }
    // TryExec holds a bare path, not a command line, so it gets the string escapes but neither
    // quotes nor doubled percent signs.
    return QByteArray("[Desktop Entry]\n"
                      "Type=Application\n"
                      "Name=Ondabar\n"
                      "Comment=Internet radio in the status area of your desktop\n"
                      "Icon=ondabar\n") +
           "TryExec=" + escapedString(path) + "\n" + "Exec=" + execArgument(path) + "\n" +
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool LaunchAtLogin::set(UserDefaults& defaults, bool enabled, const std::filesystem::path& program,
                        QString* error) {
    const std::filesystem::path file = autostartFile();
    const QString fileName = QString::fromStdString(file.string());
    auto fail = [&](const QString& message) {
        if (error) {
            *error = message;
        }
        return false;
    };
    // When switching off, a file that is already absent counts as removed, so doing it twice
    // succeeds.
    if (enabled) {
        const std::optional<QByteArray> entry = entryFor(program);
        if (!entry) {
            return fail(QStringLiteral("%1 cannot be started from an autostart entry")
                            .arg(QString::fromStdString(program.string())));
        }
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        if (ec) {
            return fail(QStringLiteral("cannot create %1: %2")
                            .arg(QString::fromStdString(file.parent_path().string()),
                                 QString::fromStdString(ec.message())));
        }
        QSaveFile out(fileName);
        // Until the commit succeeds the target keeps its former content; an early return discards
        // the temporary file.
        if (!out.open(QIODevice::WriteOnly) || out.write(*entry) != entry->size() || !out.commit()) {
            return fail(QStringLiteral("cannot write %1: %2").arg(fileName, out.errorString()));
        }
    } else if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        return fail(
            QStringLiteral("cannot remove %1: %2").arg(fileName, QString::fromUtf8(std::strerror(errno))));
    }
    if (!defaults.setObject(kPreferenceKey, QJsonValue(enabled))) {
        if (enabled) {
            ::unlink(file.c_str()); // an entry without the preference would outlive the choice
        }
        return fail(QStringLiteral("cannot store the preference in %1")
                        .arg(QString::fromStdString(defaults.path().string())));
    }
    return true;
}

} // namespace ondabar
