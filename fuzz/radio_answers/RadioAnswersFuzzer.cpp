// The radio service's answers: status, content type and body as the HTTP JSON client judges
// them, and what the settings store would keep of a successful answer.

#include "app/platform/HttpJsonClient.h"
#include "app/platform/UserDefaults.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    static const char* const contentTypes[] = {"application/json", "text/json; charset=utf-8",
                                               "text/javascript; charset=iso-8859-1", "text/html", ""};
    ondabar::HttpJsonClient::Answer answer;
    answer.status = data[0] % 2 ? 200 : 404;
    answer.contentType = contentTypes[data[1] % 5];
    answer.body = QByteArray(reinterpret_cast<const char*>(data + 2), static_cast<qsizetype>(size - 2));
    const auto outcome = ondabar::HttpJsonClient::evaluate(answer);
    if (const auto* json = std::get_if<std::optional<QJsonValue>>(&outcome); json && *json) {
        const QJsonValue value = **json;
        (void)ondabar::UserDefaults::storable(value);
        (void)ondabar::UserDefaults::storable(value.toObject().value(QStringLiteral("channels")));
        (void)value.toObject().value(QStringLiteral("song")).toArray().at(0).toObject();
    }
    return 0;
}
