#pragma once

#include "tests/support/HttpFaultServer.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace ondabar::test::detail {

class FaultConnection;

// A parsed "Range" header value: "bytes=N-", "bytes=N-M" or the suffix form "bytes=-N". Anything
// else (several ranges, other units, garbage) is no range at all, as for a server that ignores it.
struct ByteRange {
    std::optional<uint64_t> first;  // empty for the suffix form
    std::optional<uint64_t> last;   // "N-M" only
    uint64_t suffixLengthBytes = 0; // suffix form only
};
std::optional<ByteRange> parseByteRange(std::string_view value);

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
ResponseOutcome sendResponse(FaultConnection& connection, const Resource& resource,
                             const RecordedRequest& request, bool isFirstRequest, std::string_view baseUrl,
                             const ResponseProgress& progress);

} // namespace ondabar::test::detail
