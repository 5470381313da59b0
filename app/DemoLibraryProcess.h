#pragma once

#include "station/DemoLibrary.h"

#include <filesystem>
#include <optional>
#include <string>

namespace ondabar {

// `station::ensureDemoLibrary` run in a child process: synthesizing and encoding the songs needs
// tens of megabytes of heap and a worker thread per core, and a tray client that runs all day
// should not keep that memory (the allocator holds on to most of it) or those threads' stacks
// after the files are written. The caller waits for the child; the options' progress callback
// runs in the child. When no child can be started the library is made in this process.
//
// Call it before the process starts threads of its own where it can (the tray client does so
// before Qt's), so the child is a copy of a single-threaded process.
std::optional<std::filesystem::path> ensureDemoLibraryInChild(const std::filesystem::path& cacheFolder,
                                                              const station::DemoOptions& options,
                                                              std::string* error);

} // namespace ondabar
