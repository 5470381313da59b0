// Station playlists from outside: every parser, the judgement of first bytes and the resolution
// of each entry see the same input, and the rules that keep the player safe must hold for all of
// it: bounded entry counts, and no local file named by a playlist from the network.

#include "datasources/playlists/Playlist.h"
#include "datasources/playlists/PlaylistLocation.h"
#include "datasources/playlists/PlaylistSniffer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace ondabar::playlist;

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

void check(Format format, std::string_view text) {
    const ParseResult result = parse(format, text);
    require(result.entries.size() <= kMaxPlaylistEntries);
    require(result.ok() != result.entries.empty());
    const Origin remote{false, "http://radio.example/lists/a.m3u", ""};
    const Origin local{true, "", "/home/u/lists/a.m3u"};
    for (const Entry& entry : result.entries) {
        require(!entry.location.empty());
        require(ondabar::isValidUtf8(entry.title));
        const Resolved fromRemote = resolveEntry(remote, entry.location, format == Format::Xspf);
        require(fromRemote.target.has_value() != !fromRemote.refusal.empty());
        if (fromRemote.target) {
            require(fromRemote.target->kind == Target::Kind::Http);
            const std::string scheme = schemeOf(fromRemote.target->location);
            require(scheme == "http" || scheme == "https");
        }
        const Resolved fromLocal = resolveEntry(local, entry.location, format == Format::Xspf);
        if (fromLocal.target && fromLocal.target->kind == Target::Kind::File)
            require(!fromLocal.target->location.empty() && fromLocal.target->location[0] == '/');
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check(Format::Pls, text);
    check(Format::M3u, text);
    check(Format::Xspf, text);
    (void)hasHlsTags(text);
    static const char* const labels[][2] = {{"", ""},
                                            {"audio/x-scpls", "pls"},
                                            {"audio/mpegurl", "m3u"},
                                            {"application/xspf+xml", "xspf"},
                                            {"text/html", "html"}};
    for (const auto& label : labels) {
        const Sniffed sniffed = sniffContent(label[0], label[1], text, true);
        require(sniffed.kind != ContentKind::NeedMoreBytes);
        (void)sniffContent(label[0], label[1], text, false);
    }
    return 0;
}
