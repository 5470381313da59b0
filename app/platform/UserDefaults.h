#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace ondabar {

// The user's preferences: a JSON object kept in one file, normally
// $XDG_CONFIG_HOME/ondabar/preferences.json, plus a registration domain of defaults that lives in
// memory only and answers for keys the file does not hold.
//
// Values are text, numbers, booleans, arrays and dictionaries. JSON nulls (and undefined values)
// cannot be stored: they are dropped from arrays and dictionaries before storing, and storing one
// at the top level removes the key.
//
// Durability: every `setObject` writes the whole file before it returns — a temporary file in the
// same folder, fsync, rename over the old file, fsync of the folder — so a crash or kill at any
// moment leaves either the previous or the new file, never a torn one. A file that cannot be parsed
// at load is moved aside (one log line) and the store starts empty, as on a first launch.
//
// Thread contract: every operation may be called from any thread; a mutex (`mutex_`) guards the
// values and serialises the writes.
class UserDefaults {
public:
    explicit UserDefaults(std::filesystem::path file);

    // $XDG_CONFIG_HOME/ondabar/preferences.json, or ~/.config/ondabar/preferences.json.
    static std::filesystem::path standardPath();
    // The process-wide store at `standardPath()`, created on first use.
    static std::shared_ptr<UserDefaults> standardUserDefaults();

    const std::filesystem::path& path() const { return file_; }

    // The stored value, else the registered default, else absent.
    std::optional<QJsonValue> objectForKey(const QString& key) const;
    // Text comes back unchanged, a number as its decimal text, a boolean as "1" or "0"; any other
    // value and a missing key read as absent.
    std::optional<QString> stringForKey(const QString& key) const;
    // An array comes back whole (an empty one is present); anything else reads as absent.
    std::optional<QJsonArray> arrayForKey(const QString& key) const;
    std::optional<QJsonObject> dictionaryForKey(const QString& key) const;
    // A boolean, a non-zero number, or the texts "1", "true", "yes" (any case) read as true.
    bool boolForKey(const QString& key) const;

    // Stores `value` under `key` (absent or null removes the key) and writes the file. Returns
    // false, with a log line, when the file could not be written; the value is then still held in
    // memory and the next `synchronize` or `setObject` tries again.
    bool setObject(const QString& key, const std::optional<QJsonValue>& value);
    // Writes pending changes, if any. True when the file matches memory.
    bool synchronize();

    // Adds `defaults` to the registration domain (memory only; never written).
    void registerDefaults(const QJsonObject& defaults);

    // A copy of `value` that the store can hold: nulls and undefined values dropped at every depth.
    static std::optional<QJsonValue> storable(const QJsonValue& value);

private:
    void load();
    void removeStaleTemporaries();
    bool writeLocked();

    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    QJsonObject values_;     // guarded by mutex_
    QJsonObject registered_; // guarded by mutex_
    bool dirty_ = false;     // guarded by mutex_
};

} // namespace ondabar
