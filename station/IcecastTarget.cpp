#include "station/IcecastTarget.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace ondabar::station {

namespace {

constexpr size_t kMaxPasswordFileBytes = 4096;

bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

bool isName(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (!isNameCharacter(c)) {
            return false;
        }
    }
    return true;
}

bool fail(std::string* error, const std::string& message) {
    if (error) {
        *error = message;
    }
    return false;
}

} // namespace

void forgetIcecastPasswordVariable() {
    // The text getenv finds lies in the process's initial environment, which /proc/PID/environ
    // shows: it is overwritten before the variable goes.
    if (char* value = std::getenv(kIcecastPasswordVariable)) {
        std::memset(value, 'x', std::strlen(value));
    }
    ::unsetenv(kIcecastPasswordVariable);
}

std::string IcecastTarget::description() const {
    const std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return "http://" + user + "@" + shownHost + ":" + std::to_string(port);
}

std::optional<IcecastTarget> parseIcecastUrl(const std::string& url, std::string* error) {
    IcecastTarget target;
    std::string_view rest(url);
    if (!rest.starts_with("http://")) {
        fail(error, "--icecast needs an http:// URL, e.g. http://source@127.0.0.1:8000/ondabar");
        return std::nullopt;
    }
    rest.remove_prefix(7);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userInfo = authority.substr(0, at);
        if (userInfo.find(':') != std::string_view::npos) {
            // The URL is not repeated: it holds the password.
            fail(error, "--icecast: the URL must not carry the password (a command line shows in the process "
                        "list); give it with --icecast-password-file FILE or in the environment variable " +
                            std::string(kIcecastPasswordVariable));
            return std::nullopt;
        }
        if (!isName(userInfo)) {
            fail(error, "--icecast: not a user name in " + url);
            return std::nullopt;
        }
        target.user = std::string(userInfo);
        authority.remove_prefix(at + 1);
    }
    std::string_view portText;
    if (authority.starts_with("[")) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            fail(error, "--icecast: not a host in " + url);
            return std::nullopt;
        }
        target.host = std::string(authority.substr(1, close - 1));
        authority.remove_prefix(close + 1);
        if (authority.starts_with(":")) {
            portText = authority.substr(1);
        } else if (!authority.empty()) {
            fail(error, "--icecast: not a host in " + url);
            return std::nullopt;
        }
    } else {
        const size_t colon = authority.find(':');
        target.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
        }
    }
    const bool isHostText = !target.host.empty() && target.host.find_first_not_of(
                                                        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                        "0123456789-._:") == std::string::npos;
    if (!isHostText) {
        fail(error, "--icecast: not a host in " + url);
        return std::nullopt;
    }
    if (!portText.empty() || authority.ends_with(":")) {
        unsigned long port = 0;
        const bool isDigits = !portText.empty() && portText.size() <= 5 &&
                              portText.find_first_not_of("0123456789") == std::string_view::npos;
        if (isDigits) {
            port = std::strtoul(std::string(portText).c_str(), nullptr, 10);
        }
        if (port == 0 || port > 65535) {
            fail(error, "--icecast: not a port in " + url);
            return std::nullopt;
        }
        target.port = static_cast<uint16_t>(port);
    }
    const std::string_view prefix =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (!isName(prefix)) {
        fail(error,
             "--icecast: the URL needs a mount prefix of letters, digits and - . _ ~ after the host (channel "
             "ID is published to /PREFIX-ID), e.g. http://source@127.0.0.1:8000/ondabar");
        return std::nullopt;
    }
    target.mountPrefix = std::string(prefix);
    const std::string shownHost =
        target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    target.publicUrl = "http://" + shownHost + ":" + std::to_string(target.port);
    return target;
}

std::optional<std::string> readIcecastPassword(const std::string& passwordFile, std::string* error) {
    std::optional<std::string> password;
    if (!passwordFile.empty()) {
        std::ifstream in(passwordFile, std::ios::binary);
        if (!in) {
            fail(error,
                 "cannot read the Icecast password file " + passwordFile + ": " + std::strerror(errno));
        } else {
            std::string text(kMaxPasswordFileBytes, '\0');
            in.read(text.data(), static_cast<std::streamsize>(text.size()));
            text.resize(static_cast<size_t>(in.gcount()));
            text = text.substr(0, text.find_first_of("\r\n"));
            if (text.empty()) {
                fail(error,
                     "the Icecast password file " + passwordFile + " holds no password on its first line");
            } else {
                password = std::move(text);
            }
        }
    } else if (const char* value = std::getenv(kIcecastPasswordVariable); value && value[0] != '\0') {
        password = std::string(value);
    } else {
        fail(error, "--icecast needs the source password: --icecast-password-file FILE, or the environment "
                    "variable " +
                        std::string(kIcecastPasswordVariable));
    }
    forgetIcecastPasswordVariable();
    return password;
}

} // namespace ondabar::station
