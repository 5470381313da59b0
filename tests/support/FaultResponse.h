#pragma once

#include "tests/support/HttpFaultServer.h"

#include <cstdint>
#include <functional>
#include <string_view>

namespace ondabar::http {
class ServerConnection;
}

namespace ondabar::test::detail {

// Progress reports of one response; called on the connection thread.
struct ResponseProgress {
    std::function<void(int status)> statusSent;
    std::function<void(uint64_t bodyBytes)> bodyBytesSent; // running total
};

struct ResponseOutcome {
    ResponseEnd end = ResponseEnd::kComplete;
    bool abortiveClose = false; // close with RST rather than FIN
};

// Writes the response of `resource` to `request` with every fault the resource asks for.
// `isFirstRequest` tells whether first-request-only faults apply; `baseUrl` completes relative
// Location values. The caller closes the connection as the outcome says.
ResponseOutcome sendResponse(http::ServerConnection& connection, const Resource& resource,
                             const RecordedRequest& request, bool isFirstRequest, std::string_view baseUrl,
                             const ResponseProgress& progress);

} // namespace ondabar::test::detail
