#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Where the station publishes its live channels: an Icecast 2 server, the source account and the
// prefix of the mounts (channel ID goes to /PREFIX-ID), and the password, which is never part of
// anything shown: not of the URL, a log line or an error message.

namespace ondabar::station {

struct IcecastTarget {
    std::string host; // IPv6 without brackets
    uint16_t port = 8000;
    std::string user = "source";
    std::string mountPrefix;
    std::string password;
    // Where listeners reach the mounts (Icecast itself, or a name in front of its relays):
    // scheme, host and port, without a trailing slash.
    std::string publicUrl;

    std::string mountFor(const std::string& channelId) const { return "/" + mountPrefix + "-" + channelId; }
    // "http://source@127.0.0.1:8000", for log lines: no password.
    std::string description() const;
};

// Reads "http://[USER@]HOST[:PORT]/PREFIX"; the public URL is the server's own address unless set
// later. Empty, with `error` set, when it is not such a URL. A URL that carries
// a password is refused with a message that does not repeat it.
std::optional<IcecastTarget> parseIcecastUrl(const std::string& url, std::string* error);

// The environment variable that may hold the source password.
inline constexpr const char* kIcecastPasswordVariable = "ONDABAR_ICECAST_PASSWORD";

// The source password: the first line of `passwordFile` when one is named, else the environment
// variable. Either way the variable is then taken out of the environment and its text in the
// process's memory overwritten, so that neither a child nor a look at the process's environment
// finds it. Empty, with `error` set (never with the password in it), when there is none.
std::optional<std::string> readIcecastPassword(const std::string& passwordFile, std::string* error);

// Takes the variable out of the environment (its text overwritten first), for a station that
// publishes nowhere but was given it all the same. Call it before any thread is started.
void forgetIcecastPasswordVariable();

} // namespace ondabar::station
