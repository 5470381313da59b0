// The preferences file as the store loads it: any bytes on disk must give a usable store (a
// corrupt file is set aside), whose values read back by the store's rules and can be written.

#include "app/platform/UserDefaults.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace fs = std::filesystem;
    static const fs::path dir =
        fs::temp_directory_path() / ("ondabar-prefs-fuzz-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path file = dir / "preferences.json";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    {
        ondabar::UserDefaults store(file);
        for (const char* key : {"channels", "hz", "playUrl", "picture", "artist", "title"}) {
            const QString k = QString::fromLatin1(key);
            (void)store.stringForKey(k);
            (void)store.arrayForKey(k);
            (void)store.dictionaryForKey(k);
            (void)store.boolForKey(k);
        }
        store.setObject(QStringLiteral("hz"), QJsonValue(QStringLiteral("2")));
    }
    ondabar::UserDefaults reloaded(file);
    if (reloaded.stringForKey(QStringLiteral("hz")) != QStringLiteral("2"))
        __builtin_trap(); // a write that does not read back is a lost preference
    fs::remove_all(dir);
    return 0;
}
