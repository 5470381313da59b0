#include "engine/RPLAudioPlayerTypes.h"

#include "datasources/playlists/PlaylistLocation.h"

#include <cctype>

namespace ondabar {

RPLStateMapping mapInternalState(RPLAudioPlayerInternalState internalState) {
    using I = RPLAudioPlayerInternalState;
    using P = RPLAudioPlayerState;
    using R = RPLAudioPlayerStopReason;
    switch (internalState) {
    case I::Initialised:
        return {P::Ready, R::NotStopped};
    case I::Running:
        return {P::Playing, R::NotStopped};
    case I::Playing:
        return {P::Playing, R::NotStopped};
    case I::Rebuffering:
        return {P::Buffering, R::NotStopped};
    case I::WaitingForData:
        return {P::Buffering, R::NotStopped};
    // Unlike the other two waiting states, this one maps to Playing, so waiting after a seek does
    // not show as Buffering.
    case I::WaitingForDataAfterSeek:
        return {P::Playing, R::NotStopped};
    case I::Paused:
        return {P::Paused, R::NotStopped};
    case I::Stopped:
        return {P::Stopped, std::nullopt};
    case I::PendingNext:
        return {P::Buffering, R::NotStopped};
    case I::Disposed:
        return {P::Disposed, R::StopRequested};
    case I::Error:
        return {P::Error, R::Error};
    }
    return {P::Stopped, std::nullopt};
}

RPLURL RPLURL::fromString(std::string_view text) {
    RPLURL url;
    url.text_ = std::string(text);
    // A scheme is a letter followed by letters, digits, "+", "-" or ".", ended by ":".
    size_t colon = text.find(':');
    // The colon > 0 test also guarantees that text[0] exists; ":x" therefore has no scheme.
    bool hasScheme =
        colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(text[0]));
    for (size_t i = 0; hasScheme && i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            hasScheme = false;
    }
    std::string_view rest = text;
    if (hasScheme) {
        url.scheme_ = std::string(text.substr(0, colon));
        rest = text.substr(colon + 1);
    }
    // Authority, then path up to a query or fragment.
    if (rest.starts_with("//")) {
        const size_t slash = rest.find_first_of("/?#", 2);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    // Cut before decoding, so an escaped "%3F" stays in the path instead of ending it.
    const size_t end = rest.find_first_of("?#");
    url.path_ = playlist::percentDecoded(rest.substr(0, end));
    return url;
}

RPLQueueItemId::RPLQueueItemId(std::string text) {
    // Copied first because the next line moves text away.
    std::string description = text;
    value_ = std::make_shared<const Value>(Value{std::any(std::move(text)), std::move(description), true});
}

// Null becomes the null identifier, whereas "" stays a non-null identifier with empty text.
RPLQueueItemId::RPLQueueItemId(const char* text)
    : RPLQueueItemId(std::string(text ? text : "")) {
    if (!text)
        value_.reset();
}

RPLQueueItemId::RPLQueueItemId(const RPLURL& url) {
    value_ = std::make_shared<const Value>(Value{std::any(url), url.absoluteString(), true});
}

std::string RPLQueueItemId::description() const {
    return value_ ? value_->description : "(null)";
}

const std::string* RPLQueueItemId::text() const {
    if (!value_ || !value_->isText)
        return nullptr;
    return &value_->description;
}

bool RPLQueueItemId::operator==(const RPLQueueItemId& other) const {
    if (value_ == other.value_)
        return true;
    if (!value_ || !other.value_)
        return false;
    // Identifiers from fromValue match only by sharing their value, even when descriptions agree.
    return value_->isText && other.value_->isText && value_->description == other.value_->description;
}

} // namespace ondabar
