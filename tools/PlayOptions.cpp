#include "tools/PlayOptions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>

namespace ondabar::play {

namespace {

// The whole text must be a number: "5s" fails because parsing stops before the s, and "+5" fails
// because from_chars accepts no plus sign. It does accept "inf" and "nan", hence the finite check.
// The locale has no influence, so the decimal separator is always a point.
std::optional<double> parseNumber(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

bool hasScheme(std::string_view text) {
    const size_t colon = text.find("://");
    if (colon == std::string_view::npos || colon == 0)
        return false;
    for (size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

bool mayOpenHttp(const PlayOptions& options) {
    constexpr std::string_view kFileScheme = "file://";
    for (const std::string& url : options.urls) {
        const bool isFile =
            url.size() >= kFileScheme.size() &&
            std::equal(kFileScheme.begin(), kFileScheme.end(), url.begin(),
                       [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
        if (!isFile)
            return true;
    }
    return false;
}

std::string urlForArgument(std::string_view argument) {
    if (hasScheme(argument))
        return std::string(argument);
    // The error-code overload avoids an exception when the current directory cannot be determined;
    // the path is then used as typed.
    std::error_code error;
    std::filesystem::path path = std::filesystem::absolute(std::filesystem::path(argument), error);
    if (error)
        path = std::filesystem::path(argument);
    // Removes "." and ".." from the text alone, without following symbolic links or requiring that
    // the file exists.
    const std::string text = path.lexically_normal().string();
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string url = "file://";
    // The bytes must be unsigned, because c >> 4 indexes the hex table and a negative char would
    // reach outside it. A space (0x20) becomes %20, and a literal '%' becomes %25, so a file name
    // that already looks encoded survives decoding. Slashes stay as path separators.
    for (const unsigned char c : text) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (unreserved) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}

ParseResult parsePlayOptions(const std::vector<std::string_view>& args) {
    const auto fastOutputs = audio::outputDeviceUsages(audio::OutputDevicesListed::FastOnly);
    PlayOptions options;
    auto fail = [](std::string message) { return ParseResult{std::nullopt, std::move(message)}; };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= args.size())
                return std::nullopt;
            return args[++i];
        };
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "--verbose" || arg == "-v") {
            options.verbose = true;
        } else if (arg == "--fast") {
            options.fast = true;
        } else if (arg == "--mixer") {
            options.mixer = true;
        } else if (arg == "--meter") {
            options.meter = true;
        } else if (arg == "--output") {
            auto v = value();
            options.output = v ? audio::parseOutputDevice(*v) : std::nullopt;
            if (!options.output)
                return fail("--output takes " + audio::listedWords(audio::outputDeviceUsages()));
        } else if (arg == "--events") {
            auto v = value();
            if (!v || *v != "jsonl")
                return fail("--events takes jsonl");
            options.eventsJsonl = true;
        } else if (arg == "--seek") {
            auto v = value();
            auto n = v ? parseNumber(*v) : std::nullopt;
            if (!n || *n < 0)
                return fail("--seek takes a number of seconds");
            options.seekSeconds = *n;
        } else if (arg == "--volume") {
            auto v = value();
            auto n = v ? parseNumber(*v) : std::nullopt;
            if (!n || *n < 0 || *n > 4)
                return fail("--volume takes a linear gain from 0 to 4");
            options.volume = static_cast<float>(*n);
        } else if (arg == "--record") {
            auto v = value();
            if (!v || v->empty())
                return fail("--record takes a folder");
            options.recordFolder = std::string(*v);
        } else if (arg == "--give-up-after") {
            auto v = value();
            auto n = v ? parseNumber(*v) : std::nullopt;
            if (!n || *n <= 0)
                return fail("--give-up-after takes a positive number of seconds");
            options.giveUpAfterSeconds = *n;
        } else if (arg == "--eq") {
            auto v = value();
            if (!v)
                return fail("--eq takes a comma-separated list of band frequencies");
            std::string_view list = *v;
            while (!list.empty()) {
                const size_t comma = list.find(',');
                auto n = parseNumber(list.substr(0, comma));
                if (!n || *n <= 0 || *n >= 22050)
                    return fail("--eq: band frequencies are numbers between 0 and 22050 Hz");
                options.eqBands.push_back(static_cast<float>(*n));
                list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            }
            if (options.eqBands.empty() || options.eqBands.size() > 24)
                return fail("--eq takes 1 to 24 band frequencies");
        } else if (arg == "--gain") {
            auto v = value();
            const size_t colon = v ? v->find(':') : std::string_view::npos;
            if (colon == std::string_view::npos)
                return fail("--gain takes BAND:DB");
            auto band = parseNumber(v->substr(0, colon));
            auto db = parseNumber(v->substr(colon + 1));
            if (!band || !db || *band < 0 || *band > 23 || std::floor(*band) != *band || std::fabs(*db) > 96)
                return fail("--gain takes BAND:DB with a band from 0 to 23 and a gain within ±96 dB");
            options.gainsDb.emplace_back(static_cast<int>(*band), static_cast<float>(*db));
        } else if (arg.starts_with("-") && arg.size() > 1) {
            return fail("unknown option " + std::string(arg));
        } else {
            options.urls.push_back(urlForArgument(arg));
            options.arguments.emplace_back(arg);
        }
    }
    if (options.help || options.version)
        return ParseResult{options, {}};
    if (options.urls.empty())
        return fail("nothing to play");
    if (options.fast) {
        if (!options.output || !options.output->device->supportsFast)
            return fail("--fast needs " + audio::listedWords(fastOutputs, ", ", " or ", "--output "));
        options.output->fast = true;
    }
    if (!options.gainsDb.empty() && options.eqBands.empty())
        return fail("--gain needs --eq");
    for (const auto& [band, db] : options.gainsDb)
        if (static_cast<size_t>(band) >= options.eqBands.size())
            return fail("--gain names a band that --eq does not define");
    return ParseResult{options, {}};
}

namespace {

// "  --option ARG" and its description in two columns; a long first column puts the description
// on the next line.
std::string usageLine(std::string_view option, std::string_view description) {
    constexpr size_t kColumn = 32;
    std::string line = "  ";
    line += option;
    if (line.size() + 2 > kColumn)
        line += "\n" + std::string(kColumn, ' ');
    else
        line.resize(kColumn, ' ');
    line += description;
    return line + "\n";
}

} // namespace

std::string usageText() {
    using audio::listedWords;
    using audio::OutputDevicesListed;
    return "Usage: ondabar-play [OPTION]... URL-or-PATH...\n"
           "Plays its arguments in order as one queue: HTTP and HTTPS URLs (also ICY streaming\n"
           "servers, station playlists and HTTP Live Streaming) and local files. Network trouble is\n"
           "hidden by reconnecting at the current position. On a terminal it shows one line: the\n"
           "state, the clock and a bar of the item's progress, and a labelled level meter.\n"
           "\n"
           "Options:\n" +
           usageLine("--output " + listedWords(audio::outputDeviceUsages(), "|", "|"),
                     "where the sound goes (default: pulse when a sound") +
           std::string(32, ' ') + "server answers, else null)\n" +
           usageLine("--fast", "with " +
                                   listedWords(audio::outputDeviceNames(OutputDevicesListed::FastOnly)) +
                                   ": render faster than real time") +
           "  --events jsonl                one JSON object per player event on stdout\n"
           "  --seek SECONDS                seek once the first item plays\n"
           "  --volume V                    linear volume (1 = unchanged; + and - step it by 0.1)\n"
           "  --eq F1,F2,...                equalizer band frequencies in Hz (up to 24)\n"
           "  --gain BAND:DB                gain of one equalizer band (repeatable)\n"
           "  --mixer                       build the volume mixer\n"
           "  --meter                       show peak and average levels\n"
           "  --record DIR                  write the stream's own audio into DIR, one file per\n"
           "                                title (\"Artist - Title.mp3\"; first and last partial)\n"
           "  --give-up-after SECONDS       exit when no audio played for that long (default 30)\n"
           "  --verbose                     diagnostic log lines on stderr too\n"
           "  --help                        show this help and leave\n"
           "  --version                     show the version and leave\n"
           "\n"
           "Keys on a terminal:\n"
           "  space pause/resume, n next, left/right seek -/+10 s, +/- volume up/down, q quit\n"
           "\n"
           "Exit status:\n"
           "  0  the queue played to its end (or n went past its last item)\n"
           "  2  a usage error\n"
           "  3  gave up: no audio played for the --give-up-after time\n"
           "  4  an item failed (each failure is printed with its item and cause)\n"
           "  5  quit with q before the end\n";
}

} // namespace ondabar::play
