#include "app/CommandLine.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

namespace ondabar {

namespace {

const QString kProgram = QStringLiteral("ondabar");

// Shown after the options; the heading becomes a section of the manual page as well.
const QString kKeysText =
    QStringLiteral("\nTerminal menu keys:\n"
                   "  p play/pause, n next, h the channel menu, v the volume (+ louder, - quieter),\n"
                   "  m my stations, f find a station, r record on or off, s the sleep timer,\n"
                   "  o notifications on new songs on or off, q quit; in a submenu a number chooses\n"
                   "  (Enter after a shorter number than the longest), < and > or Page Up and Page\n"
                   "  Down turn its pages, Esc closes it; a question is answered line by line,\n"
                   "  Enter after each, Esc cancels\n");

// Leaves `arguments` empty, which marks the result as nothing to run. The message may quote what
// the user typed; arg() fills its places in one pass, so a "%1" in that text is left alone.
CommandLineResult usageError(const QString& message) {
    CommandLineResult result;
    result.exitStatus = 2;
    result.err = QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n").arg(kProgram, message);
    return result;
}

} // namespace

CommandLineResult parseCommandLine(const QStringList& arguments, const QString& version) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Internet radio in the status area of the desktop."));
    const QCommandLineOption demo(
        QStringLiteral("demo"),
        QStringLiteral("Play the generated demo library from the built-in radio service."));
    const QCommandLineOption tui(
        QStringLiteral("tui"), QStringLiteral("Show the menu in this terminal instead of the status area "
                                              "(chosen by itself when there is no display or status area)."));
    const QCommandLineOption serviceUrl(
        QStringLiteral("service-url"),
        QStringLiteral("The radio service to use (also the preference \"serviceBaseURL\"). Without one, a "
                       "built-in service plays your music folder, or the demo library."),
        QStringLiteral("URL"));
    const QCommandLineOption stations(
        QStringLiteral("stations"),
        QStringLiteral("For this run, the built-in service's own stations come from FILE (an M3U or PLS of "
                       "station URLs) instead of ~/.config/ondabar/stations.m3u."),
        QStringLiteral("FILE"));
    const QCommandLineOption launchAtLogin(
        QStringLiteral("launch-at-login"),
        QStringLiteral("Start Ondabar with the desktop session, or no longer (the preference "
                       "\"launchAtLogin\", off unless set), then leave."),
        QStringLiteral("on|off"));
    const QCommandLineOption addStation(
        QStringLiteral("add-station"),
        QStringLiteral(
            "Add the http or https stream at URL to your stations (the stations file that --stations "
            "names, else ~/.config/ondabar/stations.m3u), then leave. A running Ondabar lists it at "
            "once."),
        QStringLiteral("URL"));
    const QCommandLineOption stationName(QStringLiteral("name"),
                                         QStringLiteral("With --add-station: the station's name."),
                                         QStringLiteral("NAME"));
    const QCommandLineOption find(
        QStringLiteral("find"),
        QStringLiteral(
            "Search the station directory (the preference \"stationDirectoryBaseURL\") for stations "
            "whose name holds TEXT, print them, then leave."),
        QStringLiteral("TEXT"));
    const QCommandLineOption findTag(QStringLiteral("tag"),
                                     QStringLiteral("With --find: only stations with this tag (genre)."),
                                     QStringLiteral("TAG"));
    const QCommandLineOption findCountry(
        QStringLiteral("country"), QStringLiteral("With --find: only stations of this country code (DE)."),
        QStringLiteral("CC"));
    const QCommandLineOption verbose(QStringLiteral("verbose"), QStringLiteral("Copy log lines to stderr."));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and leave."));
    const QCommandLineOption versionOption(QStringLiteral("version"),
                                           QStringLiteral("Show the version and leave."));
    for (const QCommandLineOption& option :
         {demo, tui, serviceUrl, stations, launchAtLogin, addStation, stationName, find, findTag, findCountry,
          verbose, help, versionOption}) {
        parser.addOption(option);
    }

    if (!parser.parse(arguments)) {
        return usageError(parser.errorText());
    }
    if (parser.isSet(help)) {
        CommandLineResult result;
        // The parser names the program after argv[0] of a QCoreApplication, when there is one;
        // the help names the command the user types.
        const QString text = parser.helpText();
        result.out =
            QStringLiteral("Usage: %1 [options]").arg(kProgram) + text.mid(text.indexOf('\n')) + kKeysText;
        return result;
    }
    if (parser.isSet(versionOption)) {
        CommandLineResult result;
        result.out = QStringLiteral("%1 %2\n").arg(kProgram, version);
        return result;
    }
    if (!parser.positionalArguments().isEmpty()) {
        return usageError(
            QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));
    }
    // An option given twice with a value is a mistake the last-one-wins rule would hide.
    for (const QCommandLineOption* option :
         {&serviceUrl, &stations, &launchAtLogin, &addStation, &stationName, &find, &findTag, &findCountry}) {
        if (parser.values(*option).size() > 1) {
            return usageError(QStringLiteral("--%1 is given more than once").arg(option->names().first()));
        }
    }

    CommandLine line;
    line.demo = parser.isSet(demo);
    line.tui = parser.isSet(tui);
    line.verbose = parser.isSet(verbose);
    if (parser.isSet(serviceUrl)) {
        line.serviceUrl = parser.value(serviceUrl);
        if (line.serviceUrl.isEmpty()) {
            return usageError(QStringLiteral("--service-url needs a URL"));
        }
    }
    if (parser.isSet(stations)) {
        line.stationsFile = parser.value(stations);
        if (line.stationsFile.isEmpty()) {
            return usageError(QStringLiteral("--stations needs a file"));
        }
        if (parser.isSet(serviceUrl)) {
            return usageError(
                QStringLiteral("--stations is for the built-in service; it excludes --service-url"));
        }
    }
    if (line.demo && parser.isSet(serviceUrl)) {
        return usageError(QStringLiteral("--demo and --service-url exclude each other"));
    }
    if (parser.isSet(launchAtLogin)) {
        const QString value = parser.value(launchAtLogin);
        if (value == QLatin1String("on")) {
            line.launchAtLogin = true;
        } else if (value == QLatin1String("off")) {
            line.launchAtLogin = false;
        } else {
            return usageError(QStringLiteral("--launch-at-login needs 'on' or 'off', not '%1'").arg(value));
        }
        if (line.demo || line.tui || parser.isSet(serviceUrl) || parser.isSet(stations)) {
            return usageError(QStringLiteral("--launch-at-login sets the preference and leaves; it takes no "
                                             "other options than --verbose"));
        }
    }
    if (parser.isSet(addStation)) {
        line.addStation = parser.value(addStation);
        line.stationName = parser.value(stationName);
        if (line.demo || line.tui || parser.isSet(serviceUrl) || parser.isSet(find) || line.launchAtLogin)
            return usageError(
                QStringLiteral("--add-station adds the station and leaves; it takes only --name, "
                               "--stations and --verbose"));
    } else if (parser.isSet(stationName)) {
        return usageError(QStringLiteral("--name goes with --add-station"));
    }
    if (parser.isSet(find)) {
        line.find = parser.value(find).trimmed();
        line.findTag = parser.value(findTag).trimmed();
        line.findCountry = parser.value(findCountry).trimmed();
        if (line.find->isEmpty() && line.findTag.isEmpty() && line.findCountry.isEmpty())
            return usageError(QStringLiteral("--find needs a text to look for (or --tag or --country)"));
        if (line.demo || line.tui || parser.isSet(serviceUrl) || parser.isSet(stations) || line.launchAtLogin)
            return usageError(QStringLiteral("--find prints what the directory has and leaves; it takes only "
                                             "--tag, --country and --verbose"));
    } else if (parser.isSet(findTag) || parser.isSet(findCountry)) {
        return usageError(QStringLiteral("--tag and --country go with --find"));
    }
    CommandLineResult result;
    result.arguments = line;
    return result;
}

} // namespace ondabar
