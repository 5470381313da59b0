#pragma once

// Percent-encoding of URL parts: every byte but the unreserved ones (letters, digits, "-._~")
// and those `alsoPlain` names becomes "%XX" (upper-case hex).

#include <string>
#include <string_view>

namespace ondabar::station {

inline std::string percentEncoded(std::string_view text, std::string_view alsoPlain = {}) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool isPlain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '.' || c == '_' || c == '~' ||
                             alsoPlain.find(c) != std::string_view::npos;
        if (isPlain) {
            out.push_back(c);
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

} // namespace ondabar::station
