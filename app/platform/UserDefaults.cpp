/*
 * Holds saved values and registered defaults in two JSON objects behind one mutex. Construction
 * sweeps up old temporary files and then reads the saved file; after that the typed getters go
 * through objectForKey, which looks at the saved values before the defaults. A change is made in
 * memory first, and writeLocked then replaces the whole file. dirty_ stays set until that write
 * has fully succeeded, which is how synchronize knows there is something to retry. Values coming
 * in from the file, from setObject or from registerDefaults pass through storable, so neither
 * object holds a null.
 */
#include "app/platform/UserDefaults.h"

#include "app/platform/QtText.h"
#include "platform/Log.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ondabar {

namespace {

// Closes a file descriptor when it goes out of scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd)
        : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Closes now and reports whether the close succeeded.
    bool close() {
        const int fd = fd_;
        // Forgetting the number before closing keeps the destructor from closing it a second time,
        // when another thread may already have been given the same number for its own file.
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

// A single write may take fewer bytes than asked, so the loop moves on by what was taken: of 5000
// bytes with 4096 accepted, 904 go into the next call. On false, errno still describes the failed
// write.
bool writeAll(int fd, const QByteArray& bytes) {
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n < 0) {
            // A signal arrived before any byte was written, so the same range is tried again.
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        left -= n;
    }
    return true;
}

std::string errnoText() {
    return std::strerror(errno);
}

} // namespace

UserDefaults::UserDefaults(std::filesystem::path file)
    : file_(std::move(file)) {
    load();
}

std::filesystem::path UserDefaults::standardPath() {
    std::filesystem::path base;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative path is ignored, because the file's place would then depend on the working
    // directory.
    if (config && config[0] == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        // With HOME unset or empty the result is /tmp/.config/ondabar/preferences.json.
        base = std::filesystem::path(home && home[0] ? home : "/tmp") / ".config";
    }
    return base / "ondabar" / "preferences.json";
}

std::shared_ptr<UserDefaults> UserDefaults::standardUserDefaults() {
    // Initialising a local static is thread-safe, so simultaneous first callers get the same
    // store. The environment is read only at that moment; later changes to it do not move the
    // file.
    static const std::shared_ptr<UserDefaults> standard = std::make_shared<UserDefaults>(standardPath());
    return standard;
}

// Runs from the constructor without taking mutex_, since no other thread can reach the object yet.
void UserDefaults::load() {
    std::error_code ec;
    removeStaleTemporaries();
    if (!std::filesystem::exists(file_, ec)) {
        return;
    }
    QFile file(QString::fromStdString(file_.string()));
    if (!file.open(QIODevice::ReadOnly)) {
        logf("Preferences: cannot read %@ (%@); starting with no saved preferences", file_.string(),
             text(file.errorString()));
        return;
    }
    const QByteArray bytes = file.readAll();
    file.close();
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error == QJsonParseError::NoError && document.isObject()) {
        // A file edited by hand may hold nulls: {"a":null,"b":[1,null]} is loaded as {"b":[1]}.
        const auto clean = storable(document.object());
        values_ = clean ? clean->toObject() : QJsonObject();
        return;
    }
    const std::string reason =
        error.error != QJsonParseError::NoError
            ? formatf("%@ at byte %d", text(error.errorString()), static_cast<int32_t>(error.offset))
            : std::string("the top level is not an object");
    // The broken file is kept under another name because the next successful write would otherwise
    // replace it and lose its content. The UTC stamp, to the second, separates the copies of
    // different launches.
    const std::filesystem::path aside =
        file_.string() + ".corrupt-" +
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toStdString();
    std::filesystem::rename(file_, aside, ec);
    if (ec) {
        logf("Preferences file %@ is unreadable (%@) and could not be moved aside (%@); starting afresh",
             file_.string(), reason, ec.message());
    } else {
        logf("Preferences file %@ is unreadable (%@); moved it to %@ and starting afresh", file_.string(),
             reason, aside.string());
    }
}

void UserDefaults::removeStaleTemporaries() {
    // A put that was killed midway leaves its temporary file behind; the real file is whole. Files
    // younger than a minute may belong to a put of another process that is still running.
    const std::string prefix = "." + file_.filename().string() + ".";
    std::error_code ec;
    const auto now = std::filesystem::file_time_type::clock::now();
    for (const auto& entry : std::filesystem::directory_iterator(file_.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        // mkstemp puts six characters in place of the X's, so only the prefix plus exactly six
        // matches. For preferences.json the prefix has 18 characters and a match has 24; the real
        // file fails for want of the leading dot.
        if (name.size() != prefix.size() + 6 || name.rfind(prefix, 0) != 0) {
            continue;
        }
        const auto modified = entry.last_write_time(ec);
        // An entry whose time cannot be read, for instance because it was just renamed away, is
        // left alone.
        if (!ec && now - modified > std::chrono::minutes(1)) {
            std::filesystem::remove(entry.path(), ec);
        }
    }
}

// Works depth first and rebuilds each container. Dropping an element shifts the later ones, so
// [1,null,2] becomes [1,2], while a container that ends up empty is kept: [null] becomes [].
std::optional<QJsonValue> UserDefaults::storable(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return std::nullopt;
    case QJsonValue::Array: {
        QJsonArray out;
        for (const QJsonValue& element : value.toArray()) {
            if (auto clean = storable(element)) {
                out.append(*clean);
            }
        }
        return out;
    }
    case QJsonValue::Object: {
        QJsonObject out;
        const QJsonObject in = value.toObject();
        for (auto it = in.begin(); it != in.end(); ++it) {
            if (auto clean = storable(it.value())) {
                out.insert(it.key(), *clean);
            }
        }
        return out;
    }
    default:
        return value;
    }
}

std::optional<QJsonValue> UserDefaults::objectForKey(const QString& key) const {
    std::lock_guard lock(mutex_);
    // Presence decides, not content: a saved false or empty text still hides a registered default.
    if (auto it = values_.constFind(key); it != values_.constEnd()) {
        return it.value();
    }
    if (auto it = registered_.constFind(key); it != registered_.constEnd()) {
        return it.value();
    }
    return std::nullopt;
}

std::optional<QString> UserDefaults::stringForKey(const QString& key) const {
    // objectForKey takes and releases mutex_ itself. The mutex is not recursive, so a getter must
    // not hold it when calling.
    const auto value = objectForKey(key);
    if (!value) {
        return std::nullopt;
    }
    if (value->isString()) {
        return value->toString();
    }
    if (value->isBool()) {
        return value->toBool() ? QStringLiteral("1") : QStringLiteral("0");
    }
    if (value->isDouble()) {
        // The shortest text that reads back as the same number: 0.1 gives "0.1" and 3.0 gives "3".
        return QString::number(value->toDouble(), 'g', QLocale::FloatingPointShortest);
    }
    return std::nullopt;
}

std::optional<QJsonArray> UserDefaults::arrayForKey(const QString& key) const {
    const auto value = objectForKey(key);
    // A saved value of another type reads as absent here; the registered default is not consulted
    // in its place.
    if (value && value->isArray()) {
        return value->toArray();
    }
    return std::nullopt;
}

std::optional<QJsonObject> UserDefaults::dictionaryForKey(const QString& key) const {
    const auto value = objectForKey(key);
    if (value && value->isObject()) {
        return value->toObject();
    }
    return std::nullopt;
}

bool UserDefaults::boolForKey(const QString& key) const {
    const auto value = objectForKey(key);
    if (!value) {
        return false;
    }
    if (value->isBool()) {
        return value->toBool();
    }
    if (value->isDouble()) {
        return value->toDouble() != 0.0;
    }
    if (value->isString()) {
        // " YES " reads as true, but the text "2" reads as false even though the number 2 reads as
        // true.
        const QString s = value->toString().trimmed().toLower();
        return s == QLatin1String("1") || s == QLatin1String("true") || s == QLatin1String("yes");
    }
    return false;
}

bool UserDefaults::setObject(const QString& key, const std::optional<QJsonValue>& value) {
    std::lock_guard lock(mutex_);
    const auto clean = value ? storable(*value) : std::nullopt;
    if (clean) {
        values_.insert(key, *clean);
    } else {
        // Removing the saved value uncovers the registered default again, if there is one.
        values_.remove(key);
    }
    dirty_ = true;
    return writeLocked();
}

bool UserDefaults::synchronize() {
    std::lock_guard lock(mutex_);
    return !dirty_ || writeLocked();
}

void UserDefaults::registerDefaults(const QJsonObject& defaults) {
    std::lock_guard lock(mutex_);
    for (auto it = defaults.begin(); it != defaults.end(); ++it) {
        // A later registration replaces an earlier one for the same key, while a null is skipped
        // and leaves the earlier one standing.
        if (auto clean = storable(it.value())) {
            registered_.insert(it.key(), *clean);
        }
    }
}

// The caller must hold mutex_, which stays held through the disk work, so readers wait for it.
// Each early return leaves dirty_ set.
bool UserDefaults::writeLocked() {
    const std::filesystem::path folder = file_.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        logf("Preferences: cannot create %@ (%@)", folder.string(), ec.message());
        return false;
    }
    const QByteArray bytes = QJsonDocument(values_).toJson(QJsonDocument::Indented);

    // The temporary file lives in the same folder so that the rename is atomic.
    std::string temporary = (folder / ("." + file_.filename().string() + ".XXXXXX")).string();
    // mkstemp writes the chosen name into the string itself, and the rename below relies on that.
    // It creates the file readable and writable by its owner only, and the preferences file
    // inherits this through the rename.
    FileDescriptor fd(::mkstemp(temporary.data()));
    if (fd.get() < 0) {
        logf("Preferences: cannot create a temporary file in %@ (%@)", folder.string(), errnoText());
        return false;
    }
    // The data must reach the disk before the rename, or a crash could leave the final name
    // pointing at incomplete content.
    const bool written = writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
    // The error text is taken now because the close that follows may change errno.
    const std::string writeError = written ? std::string() : errnoText();
    // The close stands first so that it runs even after a failed write; its own failure counts as
    // a failed write too.
    if (!fd.close() || !written) {
        logf("Preferences: cannot write %@ (%@)", temporary, written ? errnoText() : writeError);
        ::unlink(temporary.c_str());
        return false;
    }
    if (::rename(temporary.c_str(), file_.c_str()) != 0) {
        logf("Preferences: cannot replace %@ (%@)", file_.string(), errnoText());
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename is durable only once the folder's entry is on disk.
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The new file is already in place here, but false leaves dirty_ set, so the next synchronize
    // writes it once more.
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
        logf("Preferences: cannot flush the folder %@ (%@)", folder.string(), errnoText());
        return false;
    }
    dirty_ = false;
    return true;
}

} // namespace ondabar
