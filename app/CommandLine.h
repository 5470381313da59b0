#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace ondabar {

// What `ondabar` was asked to do on its command line.
struct CommandLine {
    bool demo = false;
    bool tui = false;
    bool verbose = false;
    QString serviceUrl; // empty when not given
    // `--stations FILE`: the built-in service's own stations for this run; empty when not given.
    QString stationsFile;
    // Set by `--launch-at-login on|off`: store the preference and leave without starting.
    std::optional<bool> launchAtLogin;
    // `--add-station URL [--name NAME]`: add a station to the stations file and leave.
    std::optional<QString> addStation;
    QString stationName;
    // `--find TEXT [--tag TAG] [--country CC]`: search the station directory, print, leave.
    std::optional<QString> find;
    QString findTag;
    QString findCountry;
};

// The outcome of parsing: either arguments to run with, or an exit status with the text to print
// (`--help` and `--version` on stdout with status 0; usage errors on stderr with status 2).
struct CommandLineResult {
    std::optional<CommandLine> arguments;
    int exitStatus = 0;
    QString out;
    QString err;
};

// Parses `arguments` (the program name first, as in argv). Needs no QCoreApplication, so that
// `--help` and usage errors never touch the display.
CommandLineResult parseCommandLine(const QStringList& arguments, const QString& version);

} // namespace ondabar
