#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A single byte range ("Range: bytes=…") evaluated against a resource of known length.

namespace ondabar::http {

struct ByteRangeRequest {
    enum class Kind {
        Whole,         // no usable Range: answer 200 with everything
        Partial,       // answer 206 with [first, last]
        Unsatisfiable, // answer 416
    };
    Kind kind = Kind::Whole;
    int64_t first = 0;
    int64_t last = -1; // inclusive

    int64_t lengthBytes() const { return last - first + 1; }
};

// Evaluates a Range header value (absent: no range) against a resource of `lengthBytes`. The
// forms "bytes=A-B", "bytes=A-" and "bytes=-N" are served; syntax the server does not serve
// (another unit, several ranges, malformed numbers, A > B) falls back to Whole, as a server that
// ignores Range is allowed to. A well-formed range that starts at or beyond the end (numbers of
// any length, 2^63 and beyond too), or a suffix of zero bytes, is Unsatisfiable. B past the end is
// cut to the end.
ByteRangeRequest evaluateRange(std::optional<std::string_view> rangeHeader, int64_t lengthBytes);

// Content-Range values: "bytes A-B/LENGTH" for a partial answer, "bytes */LENGTH" for a 416.
std::string contentRange(const ByteRangeRequest& range, int64_t lengthBytes);
std::string unsatisfiedContentRange(int64_t lengthBytes);

} // namespace ondabar::http
