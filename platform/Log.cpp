#include "platform/Log.h"

#include "platform/TerminalText.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <syslog.h>
#include <unistd.h>

namespace ondabar {

// Numeric kinds convert into each other, so 3.9 printed with %d gives 3. Text and null yield 0,
// but formatLog prints those through text() instead.
long long LogArg::asSigned() const {
    switch (kind_) {
    case Kind::Signed:
        return signed_;
    case Kind::Unsigned:
        return static_cast<long long>(unsigned_);
    case Kind::Real:
        return static_cast<long long>(real_);
    default:
        return 0;
    }
}

// A negative value wraps modulo 2^64: -1 printed with %u gives 18446744073709551615.
unsigned long long LogArg::asUnsigned() const {
    switch (kind_) {
    case Kind::Signed:
        return static_cast<unsigned long long>(signed_);
    case Kind::Unsigned:
        return unsigned_;
    case Kind::Real:
        return static_cast<unsigned long long>(real_);
    default:
        return 0;
    }
}

double LogArg::asReal() const {
    switch (kind_) {
    case Kind::Signed:
        return static_cast<double>(signed_);
    case Kind::Unsigned:
        return static_cast<double>(unsigned_);
    case Kind::Real:
        return real_;
    default:
        return 0;
    }
}

// Takes no account of the caller's width and precision. A char is stored as a signed number, so
// 'A' comes out as 65.
std::string LogArg::text() const {
    char buffer[64];
    switch (kind_) {
    case Kind::Signed:
        std::snprintf(buffer, sizeof buffer, "%lld", signed_);
        return buffer;
    case Kind::Unsigned:
        std::snprintf(buffer, sizeof buffer, "%llu", unsigned_);
        return buffer;
    case Kind::Real:
        std::snprintf(buffer, sizeof buffer, "%f", real_);
        return buffer;
    case Kind::Text:
        return text_;
    case Kind::Null:
        return "(null)";
    }
    return {};
}

namespace {

bool isFlag(char c) {
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Formats one numeric conversion with the caller's flags, width and precision. The format text is
// built here from validated characters only, so it can never name a conversion other than the
// one chosen for the argument's type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void appendNumber(std::string& out, std::string_view flags, char conversion, const LogArg& arg) {
    // Holds a percent sign, at most 24 characters of flags, the length and the conversion, which
    // fits in 48 bytes. The length always matches the widened type passed below: flags 05 with 'd'
    // give %05lld, and 42 prints as 00042.
    char spec[48];
    char buffer[128];
    const std::string f(flags.substr(0, 24));
    switch (conversion) {
    case 'd':
    case 'i':
        std::snprintf(spec, sizeof spec, "%%%slld", f.c_str());
        std::snprintf(buffer, sizeof buffer, spec, arg.asSigned());
        break;
    case 'u':
    case 'x':
    case 'X':
        std::snprintf(spec, sizeof spec, "%%%sll%c", f.c_str(), conversion);
        std::snprintf(buffer, sizeof buffer, spec, arg.asUnsigned());
        break;
    default: // f, e, g
        std::snprintf(spec, sizeof spec, "%%%s%c", f.c_str(), conversion);
        std::snprintf(buffer, sizeof buffer, spec, arg.asReal());
        break;
    }
    out += buffer;
}
#pragma GCC diagnostic pop

} // namespace

std::string formatLog(std::string_view format, std::span<const LogArg> args) {
    std::string out;
    out.reserve(format.size() + 32);
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // Flags, width and precision; length modifiers are accepted and ignored because every
        // argument carries its own width.
        size_t j = i + 1;
        const size_t flagsStart = j;
        while (j < format.size() && isFlag(format[j]))
            ++j;
        while (j < format.size() && isDigit(format[j]))
            ++j;
        if (j < format.size() && format[j] == '.') {
            ++j;
            while (j < format.size() && isDigit(format[j]))
                ++j;
        }
        // For %05.1lf this is 05.1; the l is skipped next and f becomes the conversion, so 3.14159
        // prints as 003.1.
        const std::string_view flags = format.substr(flagsStart, j - flagsStart);
        while (j < format.size() && (format[j] == 'l' || format[j] == 'h' || format[j] == 'z' ||
                                     format[j] == 'j' || format[j] == 't' || format[j] == 'q'))
            ++j;
        // The format ended inside a conversion, as in "50%": the rest is copied as it stands and
        // no argument is used.
        if (j >= format.size()) {
            out.append(format.substr(i));
            break;
        }
        const char conversion = format[j];
        i = j;
        if (next >= args.size()) {
            out += "(missing)";
            continue;
        }
        const LogArg& arg = args[next++];
        const bool numeric = arg.kind() == LogArg::Kind::Signed || arg.kind() == LogArg::Kind::Unsigned ||
                             arg.kind() == LogArg::Kind::Real;
        switch (conversion) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'f':
        case 'e':
        case 'g':
            if (numeric)
                appendNumber(out, flags, conversion, arg);
            else
                out += arg.text();
            break;
        default: // %@, %s and anything else: the text form
            out += arg.text();
            break;
        }
    }
    return out;
}

namespace {

struct LogState {
    std::mutex mutex;
    std::function<void(std::string_view)> observer;
    bool opened = false;
    const char* identity = "ondabar";
};

// Built on first use, so logging also works from another file's static initialiser.
LogState& state() {
    static LogState s;
    return s;
}

std::atomic<bool> verbose{false};
std::atomic<bool> quietOnTerminal{false};

} // namespace

void setLogVerbose(bool v) {
    verbose.store(v, std::memory_order_relaxed);
}

void setLogQuietOnTerminal(bool quiet) {
    quietOnTerminal.store(quiet, std::memory_order_relaxed);
}

// The pointer itself is stored and later given to openlog, so the string must outlive all logging,
// as a literal does. Closing an open log makes the next logLine reopen it under the new name.
void setLogIdentity(const char* identity) {
    std::lock_guard lock(state().mutex);
    state().identity = identity;
    if (state().opened) {
        closelog();
        state().opened = false;
    }
}

void setLogObserver(std::function<void(std::string_view)> observer) {
    std::lock_guard lock(state().mutex);
    state().observer = std::move(observer);
}

void logLine(std::string_view line, LogPriority priority) {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.opened) {
        openlog(s.identity, LOG_PID, LOG_USER);
        s.opened = true;
    }
    const int length = static_cast<int>(std::min<size_t>(line.size(), 8192));
    syslog(priority == LogPriority::Notice ? LOG_NOTICE : LOG_INFO, "%.*s", length, line.data());
    // Asked each time: stderr may be redirected while the process runs (log lines are rare).
    const bool stderrIsTerminal = isatty(STDERR_FILENO) == 1;
    const bool toTerminal = priority == LogPriority::Notice && stderrIsTerminal &&
                            !quietOnTerminal.load(std::memory_order_relaxed);
    if (toTerminal || verbose.load(std::memory_order_relaxed)) {
        const std::string_view shown = line.substr(0, static_cast<size_t>(length));
        if (stderrIsTerminal) {
            const std::string printable = printableOnTerminal(shown);
            std::fprintf(stderr, "%s\n", printable.c_str());
        } else {
            std::fprintf(stderr, "%.*s\n", length, line.data());
        }
    }
    if (s.observer)
        s.observer(line);
}

} // namespace ondabar
