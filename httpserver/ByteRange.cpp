#include "httpserver/ByteRange.h"

#include <algorithm>
#include <limits>

namespace ondabar::http {

namespace {

// A decimal number of any length. Values beyond the 64-bit range are clamped to its largest,
// which lies past the end of every resource: a range starting there is unsatisfiable, an end or a
// suffix that large reaches the end, as the same range with a smaller number past the end would.
std::optional<int64_t> parseNumber(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
    int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const int digit = c - '0';
        value = value > (kLargest - digit) / 10 ? kLargest : value * 10 + digit;
    }
    return value;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

} // namespace

ByteRangeRequest evaluateRange(std::optional<std::string_view> rangeHeader, int64_t lengthBytes) {
    // For an empty resource last becomes -1, which makes lengthBytes() 0.
    const ByteRangeRequest whole{ByteRangeRequest::Kind::Whole, 0, lengthBytes - 1};
    if (!rangeHeader) {
        return whole;
    }
    std::string_view rangeText = trimBlanks(*rangeHeader);
    if (!rangeText.starts_with("bytes=")) {
        return whole;
    }
    rangeText = trimBlanks(rangeText.substr(6));
    const size_t dash = rangeText.find('-');
    if (dash == std::string_view::npos || rangeText.find(',') != std::string_view::npos) {
        return whole;
    }
    const std::string_view firstText = trimBlanks(rangeText.substr(0, dash));
    const std::string_view lastText = trimBlanks(rangeText.substr(dash + 1));
    const ByteRangeRequest unsatisfiable{ByteRangeRequest::Kind::Unsatisfiable, 0, -1};
    if (firstText.empty()) {
        const auto suffix = parseNumber(lastText);
        if (!suffix) {
            return whole;
        }
        if (*suffix == 0 || lengthBytes == 0) {
            return unsatisfiable;
        }
        // With 1000 bytes, "bytes=-200" gives 800 to 999; a suffix of 5000 would start at -4000
        // and is raised to 0.
        return {ByteRangeRequest::Kind::Partial, std::max<int64_t>(0, lengthBytes - *suffix),
                lengthBytes - 1};
    }
    const auto first = parseNumber(firstText);
    if (!first) {
        return whole;
    }
    int64_t last = lengthBytes - 1;
    if (!lastText.empty()) {
        const auto parsedLast = parseNumber(lastText);
        // Compared before the cut to the end: with 1000 bytes, "bytes=1500-1200" is Whole, while
        // "bytes=1500-1600" reaches the check below and is Unsatisfiable.
        if (!parsedLast || *parsedLast < *first) {
            return whole;
        }
        last = std::min(*parsedLast, lengthBytes - 1);
    }
    // Past this check first is at most lengthBytes - 1, so a Partial range holds at least one
    // byte.
    if (*first >= lengthBytes) {
        return unsatisfiable;
    }
    return {ByteRangeRequest::Kind::Partial, *first, last};
}

std::string contentRange(const ByteRangeRequest& range, int64_t lengthBytes) {
    return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
           std::to_string(lengthBytes);
}

std::string unsatisfiedContentRange(int64_t lengthBytes) {
    return "bytes */" + std::to_string(lengthBytes);
}

} // namespace ondabar::http
