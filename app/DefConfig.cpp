/*
 * Keeps the channel list, the chosen channel and the next song under fixed keys in a preferences
 * store, through one instance shared by the whole app. Each put is synchronized at once, and the
 * getters ask the store on every call and cache nothing, so replacing the store changes what all
 * later calls see.
 */
#include "app/DefConfig.h"

namespace ondabar {

namespace {
const QString kChannels = QStringLiteral("channels");
const QString kHz = QStringLiteral("hz");
const QString kPlayUrl = QStringLiteral("playUrl");
const QString kPicture = QStringLiteral("picture");
const QString kArtist = QStringLiteral("artist");
const QString kTitle = QStringLiteral("title");
} // namespace

DefConfig::DefConfig()
    : defaults_(UserDefaults::standardUserDefaults()) {}

DefConfig& DefConfig::sharedInstance() {
    // Created once, even when first calls race; never destroyed.
    static DefConfig* const instance = new DefConfig();
    return *instance;
}

std::shared_ptr<UserDefaults> DefConfig::defaults() const {
    return defaults_;
}

// Nothing is carried over from the old store, and the new one must not be null, since puts and
// gets go straight through it. Swap it before creating an AppDelegate, whose constructor registers
// the media-key defaults in the store then in use.
void DefConfig::setDefaults(std::shared_ptr<UserDefaults> defaults) {
    defaults_ = std::move(defaults);
}

// An absent value is passed on as nullopt, which removes the key; an empty string is a value and
// is stored.
void DefConfig::putText(const QString& key, const std::optional<QString>& value) {
    defaults_->setObject(key, value ? std::optional<QJsonValue>(*value) : std::nullopt);
    defaults_->synchronize();
}

void DefConfig::putUrl(const std::optional<QString>& url) {
    putText(kPlayUrl, url);
}
void DefConfig::putPicture(const std::optional<QString>& picture) {
    putText(kPicture, picture);
}
void DefConfig::putArtist(const std::optional<QString>& artist) {
    putText(kArtist, artist);
}
void DefConfig::putTitle(const std::optional<QString>& title) {
    putText(kTitle, title);
}
void DefConfig::putHz(const std::optional<QString>& channelId) {
    putText(kHz, channelId);
}

void DefConfig::putChannels(const std::optional<QJsonArray>& channels) {
    defaults_->setObject(kChannels, channels ? std::optional<QJsonValue>(*channels) : std::nullopt);
    defaults_->synchronize();
}

std::optional<QString> DefConfig::getUrl() const {
    return defaults_->stringForKey(kPlayUrl);
}
std::optional<QString> DefConfig::getPicture() const {
    return defaults_->stringForKey(kPicture);
}
std::optional<QString> DefConfig::getArtist() const {
    return defaults_->stringForKey(kArtist);
}
std::optional<QString> DefConfig::getTitle() const {
    return defaults_->stringForKey(kTitle);
}
std::optional<QString> DefConfig::getHz() const {
    return defaults_->stringForKey(kHz);
}
std::optional<QJsonArray> DefConfig::getChannels() const {
    return defaults_->arrayForKey(kChannels);
}

} // namespace ondabar
