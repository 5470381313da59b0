#pragma once

// A library opened at run time, on its first use, once per process: the libraries with large
// dependency trees (libcurl, libcrypto, the codec framework, libsoxr, libshout) are loaded this
// way, so a process that never needs one never maps it.
//
// A loader holds the names to open (the sonames the build found, or others set before the first
// load, for tests of the missing-library path), loads the table of the functions its callers use
// once, and keeps the reason a load failed for every later caller. The load function opens the
// library through SharedLibrary, resolves every function, runs the library's own initialisation
// and logs what it wants logged of a failure; it runs once, inside the first get(). The table is
// immutable once loaded and stays valid for the life of the process (the library is never
// closed).
//
// Threads: any. The first get() loads; a call during the load waits for it; later calls return
// at once. A process-wide loader is made on first use and never destroyed (see processWide), so
// that a thread still loading or using the table while the process exits never finds it gone.

#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace ondabar {

template <typename Api, typename Names = std::string> class LazyLibrary {
public:
    // Opens the library (or libraries) `names` says and answers the table; null on failure, with
    // `error` saying why ("libcrypto.so.3 could not be loaded: <the dynamic linker's reason>").
    using Load = std::unique_ptr<const Api> (*)(const Names& names, std::string& error);

    LazyLibrary(Names names, Load load)
        : names_(std::move(names))
        , load_(load) {}
    LazyLibrary(const LazyLibrary&) = delete;
    LazyLibrary& operator=(const LazyLibrary&) = delete;

    // The table, loaded by the first call. Null when the load failed: `error` then says why, on
    // every call.
    const Api* get(std::string& error) {
        std::call_once(once_, [this] {
            Names names;
            {
                std::lock_guard guard(namesMutex_);
                names = names_;
            }
            api_ = load_(names, error_);
        });
        if (!api_)
            error = error_;
        return api_.get();
    }

    // Opens `names` instead of the configured ones. Only before the first load (a later call
    // changes nothing that is loaded).
    void overrideNames(Names names) {
        std::lock_guard guard(namesMutex_);
        names_ = std::move(names);
    }

    // The process-wide loader of `names` with `load`, one per Api type: made on first use, never
    // destroyed.
    static LazyLibrary& processWide(Names names, Load load) {
        static LazyLibrary* library = new LazyLibrary(std::move(names), load);
        return *library;
    }

private:
    std::mutex namesMutex_;
    Names names_; // guarded by namesMutex_
    const Load load_;
    std::once_flag once_;
    // Written once inside `once_`, immutable after it.
    std::unique_ptr<const Api> api_;
    std::string error_;
};

} // namespace ondabar
