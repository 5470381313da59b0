#pragma once

// Resolving the URI references of a playlist (segments, keys, init sections, variant playlists)
// against the URL of the playlist that names them, as RFC 3986 section 5 does it.

#include <string>
#include <string_view>

namespace ondabar::hls {

// The target of `reference` seen from `base` (an absolute URL). A reference with a scheme is
// taken as it stands; otherwise it replaces the base's path, query or last path segment, and
// "." and ".." segments are removed. The fragment of a reference is kept, the base's dropped.
std::string resolveUrl(std::string_view base, std::string_view reference);

// The URL's path without query and fragment ("" when it has none), for extension checks.
std::string_view urlPath(std::string_view url);

} // namespace ondabar::hls
