#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

// The system log: one line per message to syslog (journald collects it). Most lines (`logf`) are
// diagnostics: the same line goes to stderr only with verbose logging on. A notice (`noticef`) is
// a line the person at the terminal should read (a fallback taken, a file that cannot be
// written): it also goes to stderr when stderr is a terminal. What reaches a terminal is made
// printable there first (platform/TerminalText.h), since lines may quote outside text.
//
// Formats are printf-style. Each conversion ("%d", "%ld", "%lld", "%u", "%f", "%s", "%@", with
// optional flags, width and precision) takes the next argument, which carries its own type: a
// conversion that does not match its argument prints the argument's text form instead of reading
// the wrong type, and a missing argument prints "(missing)". Nothing here can crash on a wrong
// argument. "%@" takes anything with a text form: text, numbers, booleans, pointers, and objects
// with a `description()` member returning text.

namespace ondabar {

// One formatted argument: its text form, and its numeric value when it has one.
class LogArg {
public:
    enum class Kind { Signed, Unsigned, Real, Text, Null };

    LogArg(std::nullptr_t)
        : kind_(Kind::Null) {}
    LogArg(bool b)
        : kind_(Kind::Text)
        , text_(b ? "true" : "false") {}
    LogArg(char c)
        : kind_(Kind::Signed)
        , signed_(c) {}
    template <std::signed_integral T>
    LogArg(T v)
        : kind_(Kind::Signed)
        , signed_(v) {}
    template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>) LogArg(T v)
        : kind_(Kind::Unsigned)
        , unsigned_(v) {}
    template <std::floating_point T>
    LogArg(T v)
        : kind_(Kind::Real)
        , real_(static_cast<double>(v)) {}
    LogArg(const char* s)
        : kind_(s ? Kind::Text : Kind::Null)
        , text_(s ? s : "") {}
    LogArg(std::string_view s)
        : kind_(Kind::Text)
        , text_(s) {}
    LogArg(const std::string& s)
        : kind_(Kind::Text)
        , text_(s) {}
    template <typename T>
    requires requires(const T& t) {
        { t.description() } -> std::convertible_to<std::string>;
    }
    LogArg(const T& object)
        : kind_(Kind::Text)
        , text_(object.description()) {}
    template <typename T>
    requires requires(const T& t) {
        { t->description() } -> std::convertible_to<std::string>;
    }
    LogArg(const T& pointer)
        : kind_(pointer ? Kind::Text : Kind::Null)
        , text_(pointer ? pointer->description() : "") {}

    Kind kind() const { return kind_; }
    long long asSigned() const;
    unsigned long long asUnsigned() const;
    double asReal() const;
    std::string text() const;

private:
    Kind kind_;
    long long signed_ = 0;
    unsigned long long unsigned_ = 0;
    double real_ = 0;
    std::string text_;
};

// Formats `format` with `args` by the rules above.
std::string formatLog(std::string_view format, std::span<const LogArg> args);

enum class LogPriority { Info, Notice };

// Writes one line to the system log (and stderr, by the rules above).
void logLine(std::string_view line, LogPriority priority = LogPriority::Info);

template <typename... Args> void logf(std::string_view format, const Args&... args) {
    const LogArg packed[] = {LogArg(args)..., LogArg(nullptr)};
    logLine(formatLog(format, std::span<const LogArg>(packed, sizeof...(Args))));
}

template <typename... Args> void noticef(std::string_view format, const Args&... args) {
    const LogArg packed[] = {LogArg(args)..., LogArg(nullptr)};
    logLine(formatLog(format, std::span<const LogArg>(packed, sizeof...(Args))), LogPriority::Notice);
}

template <typename... Args> std::string formatf(std::string_view format, const Args&... args) {
    const LogArg packed[] = {LogArg(args)..., LogArg(nullptr)};
    return formatLog(format, std::span<const LogArg>(packed, sizeof...(Args)));
}

// Process-wide settings. `setLogVerbose(true)` copies every line to stderr. `setLogObserver`
// receives every line (tests use it to read what was logged); pass an empty function to remove
// it. Both may be called from any thread.
void setLogVerbose(bool verbose);
// Stops the copy of notices to stderr that a terminal on stderr would otherwise get (a
// full-screen terminal view owns that terminal); verbose logging still copies.
void setLogQuietOnTerminal(bool quiet);
void setLogIdentity(const char* identity);
void setLogObserver(std::function<void(std::string_view)> observer);

} // namespace ondabar
