// Turning URLs into data sources.

#include "datasources/RPLAutoRecoveringHTTPDataSource.h"
#include "datasources/RPLHTTPDataSource.h"
#include "datasources/RPLLocalFileDataSource.h"
#include "datasources/hls/RPLHLSDataSource.h"
#include "datasources/playlists/RPLPlaylistDataSource.h"
#include "engine/RPLAudioPlayer.h"

#include <strings.h>

namespace ondabar {

std::shared_ptr<RPLDataSource> RPLAudioPlayer::dataSourceFromURL(const RPLURL& url) {
    return dataSourceFromURL(&url);
}

namespace {

std::shared_ptr<RPLDataSource> plainDataSourceFromURL(const RPLURL* url) {
    const std::string scheme = url ? url->scheme() : std::string();
    if (scheme == "file")
        return std::make_shared<RPLLocalFileDataSource>(url->path());
    if (scheme.empty() || strcasecmp(scheme.c_str(), "http") == 0 ||
        strcasecmp(scheme.c_str(), "https") == 0) {
        std::shared_ptr<RPLHTTPDataSource> http;
        if (url && !scheme.empty()) {
            http = std::make_shared<RPLHTTPDataSource>(url->absoluteString());
        } else {
            // No URL to request: the source never opens anything.
            http = std::make_shared<RPLHTTPDataSource>(
                RPLHTTPDataSource::UrlProvider([] { return RPLHTTPDataSource::Url(); }));
        }
        return std::make_shared<RPLAutoRecoveringHTTPDataSource>(std::move(http));
    }
    return nullptr;
}

} // namespace

std::shared_ptr<RPLDataSource> RPLAudioPlayer::dataSourceFromURL(const RPLURL* url) {
    // An HLS playlist's URL gets the HLS source. Any other URL that names a resource may name a
    // station playlist (or an HLS playlist without the extension): the playlist source passes
    // audio through untouched and resolves playlists to their entries.
    if (url && !url->scheme().empty() && isHLSPlaylistURL(url->absoluteString())) {
        const std::string scheme = url->scheme();
        if (strcasecmp(scheme.c_str(), "http") == 0 || strcasecmp(scheme.c_str(), "https") == 0)
            return std::make_shared<RPLHLSDataSource>(url->absoluteString());
    }
    auto source = plainDataSourceFromURL(url);
    if (!source || !url || url->scheme().empty())
        return source;
    return std::make_shared<RPLPlaylistDataSource>(std::move(source), url->absoluteString());
}

} // namespace ondabar
