#include "app/views/TrayModuleLoader.h"

#include "app/OndabarApp.h"
#include "app/platform/MediaKeyWatcher.h"
#include "app/platform/SystemDefinedEvent.h"

#include <dlfcn.h>
#include <system_error>

#ifndef ONDABAR_TRAY_MODULE_DIR
#define ONDABAR_TRAY_MODULE_DIR "../lib/ondabar"
#endif

namespace ondabar {

namespace fs = std::filesystem;

namespace {

class Host final : public TrayHost {
public:
    void applicationEvent(QObject*, QEvent* event) override { OndabarApp::sendEvent(event); }
    bool windowMediaKey(int32_t keyCode, bool isDown, bool isRepeat) override {
        if (MediaKeyWatcher::usesGlobalMediaKeyTap()) {
            return false; // the watcher's own road delivers the key
        }
        const int32_t state = isDown ? SystemDefinedEvent::kKeyDown : SystemDefinedEvent::kKeyUp;
        QCoreApplication::postEvent(
            QCoreApplication::instance(),
            new SystemDefinedQEvent(SystemDefinedEvent::mediaKey(keyCode, state, isRepeat)));
        return true;
    }
};

} // namespace

TrayHost& TrayModuleLoader::host() {
    static Host host;
    return host;
}

std::vector<fs::path> TrayModuleLoader::candidates() {
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return {};
    }
    const fs::path folder = program.parent_path();
    return {folder / kFileName, (folder / ONDABAR_TRAY_MODULE_DIR / kFileName).lexically_normal()};
}

const TrayModule* TrayModuleLoader::loadFile(const fs::path& file, std::string* error) {
    // Loaded at once and for good: every library it needs and every symbol resolved now, so that a
    // broken installation shows here and not when the menu first opens. Never closed: Qt keeps
    // pointers into it (its plugins, its metaobjects) until the process ends.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();
        *error = reason ? reason : ("cannot open " + file.string());
        return nullptr;
    }
    auto entry = reinterpret_cast<OndabarTrayModuleEntry>(::dlsym(handle, "ondabar_tray_module"));
    const TrayModule* module = entry ? entry() : nullptr;
    if (!module) {
        *error = file.string() + " is not the tray module";
        return nullptr;
    }
    if (module->version != TrayModule::kVersion) {
        *error = file.string() + " is of another version (" + std::to_string(module->version) + ", not " +
                 std::to_string(TrayModule::kVersion) + ")";
        return nullptr;
    }
    return module;
}

const TrayModule* TrayModuleLoader::load(std::string* error) {
    static const TrayModule* loaded = nullptr;
    if (loaded) {
        return loaded;
    }
    std::string reasons;
    for (const fs::path& file : candidates()) {
        std::error_code ec;
        if (!fs::exists(file, ec)) {
            continue;
        }
        std::string reason;
        if ((loaded = loadFile(file, &reason))) {
            return loaded;
        }
        reasons += (reasons.empty() ? "" : "; ") + reason;
    }
    *error =
        reasons.empty() ? std::string(kFileName).append(" is not installed beside the program") : reasons;
    return nullptr;
}

} // namespace ondabar
