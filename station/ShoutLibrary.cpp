#include "station/ShoutLibrary.h"

#include "platform/LazyLibrary.h"
#include "platform/SharedLibrary.h"
#include "station/LibrarySonames.h"

#include <memory>

namespace ondabar::station {

namespace {

std::unique_ptr<const ShoutApi> loadShout(const std::string& soname, std::string& error) {
    std::string reason;
    const auto failed = [&] {
        error = soname + " could not be loaded: " + reason;
        return nullptr;
    };
    const SharedLibrary library = SharedLibrary::open(soname.c_str(), reason);
    if (!library.isOpen()) {
        return failed();
    }
    auto api = std::make_unique<ShoutApi>();
    ShoutApi& a = *api;
    const bool ok =
        library.resolve("shout_init", a.init, reason) && library.resolve("shout_new", a.create, reason) &&
        library.resolve("shout_free", a.free, reason) &&
        library.resolve("shout_get_error", a.getError, reason) &&
        library.resolve("shout_get_connected", a.getConnected, reason) &&
        library.resolve("shout_set_host", a.setHost, reason) &&
        library.resolve("shout_set_port", a.setPort, reason) &&
        library.resolve("shout_set_agent", a.setAgent, reason) &&
        library.resolve("shout_set_user", a.setUser, reason) &&
        library.resolve("shout_set_password", a.setPassword, reason) &&
        library.resolve("shout_set_mount", a.setMount, reason) &&
        library.resolve("shout_set_meta", a.setMeta, reason) &&
        library.resolve("shout_set_public", a.setPublic, reason) &&
        library.resolve("shout_set_audio_info", a.setAudioInfo, reason) &&
        library.resolve("shout_set_content_format", a.setContentFormat, reason) &&
        library.resolve("shout_set_protocol", a.setProtocol, reason) &&
        library.resolve("shout_set_nonblocking", a.setNonblocking, reason) &&
        library.resolve("shout_open", a.open, reason) && library.resolve("shout_close", a.close, reason) &&
        library.resolve("shout_send", a.send, reason) &&
        library.resolve("shout_queuelen", a.queueLength, reason);
    if (!ok) {
        return failed();
    }
    a.init();
    return api;
}

// Never destroyed: publishing threads may still use the table while the process exits.
LazyLibrary<ShoutApi>& processShout() {
    return LazyLibrary<ShoutApi>::processWide(kLibshoutSoname, &loadShout);
}

} // namespace

const ShoutApi* shoutLibrary(std::string& error) {
    return processShout().get(error);
}

} // namespace ondabar::station
