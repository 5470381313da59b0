// The radio service's answers as the app reads them: the body taken chunk by chunk up to a bound,
// judged by the HTTP JSON client (status, content type, JSON), then read as a channel list and as
// a next-song answer, with what the settings store would keep of them.
//
// Input: byte 0, bit 0: the status (200 or 404); bits 1-7: the bound (0: the channel list's, else
// that many times 64 bytes). Byte 1, bits 0-2: the content type; bits 3-6: the chunk size (0: the
// whole body at once, else that many times 61 bytes); bit 7: the length is announced first, as a
// Content-Length. The rest is the body.

#include "app/RadioService.h"
#include "app/platform/HttpJsonClient.h"
#include "app/platform/UserDefaults.h"

#include <QJsonObject>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

void check(bool condition) {
    if (!condition)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ondabar;
    if (size < 2)
        return 0;
    static const char* const contentTypes[] = {"application/json", "text/json; charset=utf-8",
                                               "text/javascript; charset=iso-8859-1", "text/html", ""};
    const qsizetype bound = (data[0] >> 1) == 0 ? service::kChannelListMaximumBytes : (data[0] >> 1) * 64;
    const size_t chunkBytes = ((data[1] >> 3) & 0x0F) * 61;
    const bool announced = (data[1] & 0x80) != 0;
    const auto* body = reinterpret_cast<const char*>(data + 2);
    const size_t bodyBytes = size - 2;

    HttpJsonClient::BoundedBody reader(bound);
    bool refused = announced && !reader.announce(static_cast<qint64>(bodyBytes));
    for (size_t offset = 0; !refused && offset < bodyBytes;) {
        const size_t n = chunkBytes == 0 ? bodyBytes : std::min(chunkBytes, bodyBytes - offset);
        refused = !reader.append(QByteArrayView(body + offset, static_cast<qsizetype>(n)));
        offset += n;
    }
    // The bound holds, and only a body past it is refused.
    check(reader.bytes().size() <= bound);
    check(refused == reader.exceeded());
    check(refused == (static_cast<qsizetype>(bodyBytes) > bound));
    if (refused)
        return 0;

    HttpJsonClient::Answer answer;
    answer.status = data[0] % 2 ? 200 : 404;
    answer.contentType = contentTypes[(data[1] & 0x07) % 5];
    answer.body = reader.bytes();
    const auto outcome = HttpJsonClient::evaluate(answer);
    const auto* json = std::get_if<std::optional<QJsonValue>>(&outcome);
    if (!json)
        return 0;
    if (*json)
        (void)UserDefaults::storable(**json);
    if (const auto channels = service::channelsToSave(*json))
        check(channels->size() <= service::kMaximumChannels);
    const auto song = service::firstSong(*json);
    if (const auto* found = std::get_if<service::Song>(&song))
        check(service::isPlayableSongUrl(found->url));
    return 0;
}
