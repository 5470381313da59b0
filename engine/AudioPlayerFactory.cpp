// Turning URLs into data sources.

#include "datasources/RPLLocalFileDataSource.h"
#include "engine/RPLAudioPlayer.h"
#include "platform/Log.h"

#include <strings.h>

#if __has_include("datasources/RPLAutoRecoveringHTTPDataSource.h")
#include "datasources/RPLAutoRecoveringHTTPDataSource.h"
#include "datasources/RPLHTTPDataSource.h"
#define ONDABAR_HAVE_HTTP_SOURCE 1
#endif

namespace ondabar {

std::shared_ptr<RPLDataSource> RPLAudioPlayer::dataSourceFromURL(const RPLURL& url) {
    return dataSourceFromURL(&url);
}

std::shared_ptr<RPLDataSource> RPLAudioPlayer::dataSourceFromURL(const RPLURL* url) {
    const std::string scheme = url ? url->scheme() : std::string();
    if (scheme == "file")
        return std::make_shared<RPLLocalFileDataSource>(url->path());
    if (scheme.empty() || strcasecmp(scheme.c_str(), "http") == 0 ||
        strcasecmp(scheme.c_str(), "https") == 0) {
#ifdef ONDABAR_HAVE_HTTP_SOURCE
        auto http = RPLHTTPDataSource::initWithURL(url ? std::optional<RPLURL>(*url) : std::nullopt);
        return RPLAutoRecoveringHTTPDataSource::initWithHTTPDataSource(std::move(http));
#else
        // TODO: the HTTP sources are not part of this build yet.
        logf("RPLAudioPlayer cannot open %@: no HTTP data source in this build",
             url ? url->absoluteString() : "");
        return nullptr;
#endif
    }
    return nullptr;
}

} // namespace ondabar
