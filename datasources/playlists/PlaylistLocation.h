#pragma once

// Turning a playlist entry into something the player may open. An entry of a playlist that came
// over the network may only name http or https resources: a remote playlist never makes the
// player open a local file. An entry of a playlist that is itself a local file may also name
// local files (by file URL, absolute path, or a path relative to the playlist's folder).

#include <optional>
#include <string>
#include <string_view>

namespace ondabar::playlist {

// Where a playlist was read from.
struct Origin {
    bool isLocal = false;
    std::string url;  // remote: the playlist's http(s) URL, the base of relative entries
    std::string path; // local: the playlist file's absolute path
};

struct Target {
    enum class Kind { Http, File };
    Kind kind = Kind::Http;
    std::string location; // an http(s) URL, or an absolute file path

    // One text per resource, to recognise a playlist met twice.
    std::string key() const { return (kind == Kind::File ? "file://" : "") + location; }
    bool operator==(const Target&) const = default;
};

struct Resolved {
    std::optional<Target> target;
    std::string refusal; // why the entry cannot be opened, when `target` is empty
};

// Resolves `location` of a playlist from `origin`. M3U and PLS entries without a scheme in a local
// playlist are file paths as written; XSPF locations (`isUriReference`) are URI references, so
// their percent-escapes are decoded.
Resolved resolveEntry(const Origin& origin, std::string_view location, bool isUriReference);

// The target of a playlist given to the player as a URL: http(s), or a file URL. Empty for other
// schemes and malformed URLs.
std::optional<Target> targetForUrl(std::string_view url);

// ---- URL helpers ----

// The scheme of an absolute URL in lower case, or empty. A one-letter "scheme" is a drive
// letter ("C:\..."), not a scheme, and reads as none.
std::string schemeOf(std::string_view url);
// RFC 3986 reference resolution of `reference` against the absolute `base` (fragments dropped).
std::string resolveReference(std::string_view base, std::string_view reference);
// Escapes the bytes a URL cannot hold as they are (blanks, controls, non-ASCII, and "<>\"^`{|}\\");
// existing escapes and reserved characters stay.
std::string escapeForUrl(std::string_view text);
// Decodes every "%XX" escape with two hex digits; a "%" without them stays as it is. The engine's
// URL type decodes its path with it too.
std::string percentDecoded(std::string_view text);
// The absolute path of a "file:" URL with an empty or "localhost" host; empty otherwise.
std::optional<std::string> pathFromFileUrl(std::string_view url);

} // namespace ondabar::playlist
