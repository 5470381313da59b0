#pragma once

#include "app/platform/UserDefaults.h"

#include <QJsonArray>
#include <QString>

#include <memory>
#include <optional>

namespace ondabar {

// What the app keeps between runs: the radio service's channel list, the chosen channel, and the
// next song fetched from the service (the one `next` plays). Every put is on disk before it
// returns; storing an absent value removes the key. Main thread.
class DefConfig {
public:
    static DefConfig& sharedInstance();

    void putUrl(const std::optional<QString>& url);
    void putPicture(const std::optional<QString>& picture);
    void putArtist(const std::optional<QString>& artist);
    void putTitle(const std::optional<QString>& title);
    void putHz(const std::optional<QString>& channelId);
    void putChannels(const std::optional<QJsonArray>& channels);

    std::optional<QString> getUrl() const;
    std::optional<QString> getPicture() const;
    std::optional<QString> getArtist() const;
    std::optional<QString> getTitle() const;
    std::optional<QString> getHz() const;
    std::optional<QJsonArray> getChannels() const;

    // The preferences store in use (the standard one unless replaced, as tests do).
    std::shared_ptr<UserDefaults> defaults() const;
    void setDefaults(std::shared_ptr<UserDefaults> defaults);

private:
    DefConfig();
    void putText(const QString& key, const std::optional<QString>& value);

    std::shared_ptr<UserDefaults> defaults_;
};

} // namespace ondabar
