#pragma once

#include "app/views/TrayModule.h"

#include <filesystem>
#include <string>
#include <vector>

namespace ondabar {

// Opens the tray module (see TrayModule.h) once per process and keeps it open. It is looked for
// beside the program (the build tree) and then in the package's private library folder relative
// to the program (/usr/lib/<triplet>/ondabar when the program is /usr/bin/ondabar). Main thread.
class TrayModuleLoader {
public:
    static constexpr const char* kFileName = "ondabar-tray.so";

    // The module, or null with `error` saying what failed (not found, a missing library or
    // symbol, another version).
    static const TrayModule* load(std::string* error);
    // The same from a given file (tests).
    static const TrayModule* loadFile(const std::filesystem::path& file, std::string* error);
    // Where `load` looks, in order.
    static std::vector<std::filesystem::path> candidates();
    // The program's side of the module's application object: its events go to the application's
    // hook (OndabarApp::sendEvent), and media keys pressed in the module's windows become
    // system-defined media-key events on the local road when the media-key watcher is not in use.
    static TrayHost& host();
};

} // namespace ondabar
