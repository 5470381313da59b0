#include "datasources/hls/HlsUrl.h"

#include <cctype>
#include <vector>

namespace ondabar::hls {
namespace {

struct Parts {
    std::string_view scheme; // without ':'
    bool hasAuthority = false;
    std::string_view authority;
    std::string_view path;
    bool hasQuery = false;
    std::string_view query; // without '?'
    bool hasFragment = false;
    std::string_view fragment; // without '#'
};

bool isSchemeChar(char c, bool first) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalpha(u) || (!first && (std::isdigit(u) || c == '+' || c == '-' || c == '.'));
}

Parts split(std::string_view text) {
    Parts parts;
    if (const size_t hash = text.find('#'); hash != std::string_view::npos) {
        parts.hasFragment = true;
        parts.fragment = text.substr(hash + 1);
        text = text.substr(0, hash);
    }
    if (const size_t question = text.find('?'); question != std::string_view::npos) {
        parts.hasQuery = true;
        parts.query = text.substr(question + 1);
        text = text.substr(0, question);
    }
    // A scheme is letters, digits, "+-." before the first ':' that precedes any '/'.
    const size_t colon = text.find(':');
    if (colon != std::string_view::npos && colon > 0 && text.find('/') > colon) {
        bool valid = true;
        for (size_t i = 0; i < colon; ++i)
            valid = valid && isSchemeChar(text[i], i == 0);
        if (valid) {
            parts.scheme = text.substr(0, colon);
            text = text.substr(colon + 1);
        }
    }
    if (text.starts_with("//")) {
        parts.hasAuthority = true;
        text = text.substr(2);
        const size_t slash = text.find('/');
        parts.authority = text.substr(0, slash);
        text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
    }
    parts.path = text;
    return parts;
}

// RFC 3986 5.2.4.
std::string removeDotSegments(std::string_view path) {
    std::vector<std::string_view> output;
    const bool absolute = path.starts_with('/');
    bool trailingSlash = false;
    size_t start = absolute ? 1 : 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const std::string_view segment =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        const bool last = slash == std::string_view::npos;
        trailingSlash = false;
        if (segment == ".") {
            trailingSlash = last;
        } else if (segment == "..") {
            if (!output.empty())
                output.pop_back();
            trailingSlash = last;
        } else {
            output.push_back(segment);
        }
        if (last)
            break;
        start = slash + 1;
    }
    std::string result = absolute ? "/" : "";
    for (size_t i = 0; i < output.size(); ++i) {
        if (i > 0)
            result += '/';
        result += output[i];
    }
    if (trailingSlash && !result.ends_with('/'))
        result += '/';
    return result;
}

std::string join(const Parts& p, const std::string& path, bool hasQuery, std::string_view query,
                 bool hasFragment, std::string_view fragment) {
    std::string out;
    if (!p.scheme.empty()) {
        out += p.scheme;
        out += ':';
    }
    if (p.hasAuthority) {
        out += "//";
        out += p.authority;
    }
    out += path;
    if (hasQuery) {
        out += '?';
        out += query;
    }
    if (hasFragment) {
        out += '#';
        out += fragment;
    }
    return out;
}

} // namespace

std::string resolveUrl(std::string_view base, std::string_view reference) {
    const Parts r = split(reference);
    if (!r.scheme.empty())
        return join(r, removeDotSegments(r.path), r.hasQuery, r.query, r.hasFragment, r.fragment);
    Parts b = split(base);
    if (r.hasAuthority) {
        b.hasAuthority = true;
        b.authority = r.authority;
        return join(b, removeDotSegments(r.path), r.hasQuery, r.query, r.hasFragment, r.fragment);
    }
    if (r.path.empty()) {
        return join(b, std::string(b.path), r.hasQuery || b.hasQuery, r.hasQuery ? r.query : b.query,
                    r.hasFragment, r.fragment);
    }
    if (r.path.starts_with('/'))
        return join(b, removeDotSegments(r.path), r.hasQuery, r.query, r.hasFragment, r.fragment);
    std::string merged;
    if (b.hasAuthority && b.path.empty()) {
        merged = "/";
    } else if (const size_t slash = b.path.rfind('/'); slash != std::string_view::npos) {
        merged = std::string(b.path.substr(0, slash + 1));
    }
    merged += r.path;
    return join(b, removeDotSegments(merged), r.hasQuery, r.query, r.hasFragment, r.fragment);
}

std::string_view urlPath(std::string_view url) {
    return split(url).path;
}

} // namespace ondabar::hls
