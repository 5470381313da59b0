#pragma once

// libshout (the Icecast source library), opened at run time by the soname the build found, and
// only by a station that publishes to Icecast: the library brings some thirty others (Ogg, Theora,
// Speex, OpenSSL, cairo, X11 through them), which neither a station that does not publish nor
// the tray client with its built-in station should map. Every function the publisher calls is
// resolved once, at the load, and shout_init runs there too; the table is immutable once loaded
// and stays valid for the life of the process (the library is never closed).

#include <shout/shout.h>

#include <string>

namespace ondabar::station {

struct ShoutApi {
    decltype(&::shout_init) init = nullptr;
    decltype(&::shout_new) create = nullptr;
    decltype(&::shout_free) free = nullptr;
    decltype(&::shout_get_error) getError = nullptr;
    decltype(&::shout_get_connected) getConnected = nullptr;
    decltype(&::shout_set_host) setHost = nullptr;
    decltype(&::shout_set_port) setPort = nullptr;
    decltype(&::shout_set_agent) setAgent = nullptr;
    decltype(&::shout_set_user) setUser = nullptr;
    decltype(&::shout_set_password) setPassword = nullptr;
    decltype(&::shout_set_mount) setMount = nullptr;
    decltype(&::shout_set_meta) setMeta = nullptr;
    decltype(&::shout_set_public) setPublic = nullptr;
    decltype(&::shout_set_audio_info) setAudioInfo = nullptr;
    decltype(&::shout_set_content_format) setContentFormat = nullptr;
    decltype(&::shout_set_protocol) setProtocol = nullptr;
    decltype(&::shout_set_nonblocking) setNonblocking = nullptr;
    decltype(&::shout_open) open = nullptr;
    decltype(&::shout_close) close = nullptr;
    decltype(&::shout_send) send = nullptr;
    decltype(&::shout_queuelen) queueLength = nullptr;
};

// The process-wide table; the first call (any thread) loads the library, later ones return at
// once. Null when it cannot be loaded: `error` then says why, on every call.
const ShoutApi* shoutLibrary(std::string& error);

} // namespace ondabar::station
