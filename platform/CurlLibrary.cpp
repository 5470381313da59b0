#include "platform/CurlLibrary.h"

#include "platform/LibrarySonames.h"
#include "platform/Log.h"
#include "platform/SharedLibrary.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace ondabar {
namespace {

struct ProcessCurl {
    std::mutex sonameMutex;
    std::string soname = kLibcurlSoname; // guarded by sonameMutex

    std::atomic<bool> preloadStarted{false};
    // The preload thread, joined by waitForCurlPreload: only once it has ended has OpenSSL freed
    // what it keeps per thread (a process that exits while the thread winds down leaks it).
    std::mutex threadMutex;
    std::thread preloader; // guarded by threadMutex
    std::once_flag once;
    // Written once inside `once`, immutable after it.
    std::unique_ptr<const CurlApi> api;
    std::string error;

    void load() {
        std::call_once(once, [this] {
            std::string name;
            {
                std::lock_guard guard(sonameMutex);
                name = soname;
            }
            api = loadCurl(name.c_str(), error);
            if (!api)
                logf("%s", error);
        });
    }
};

// Never destroyed: a preload thread may still be inside the load while the process exits, and
// must not find the state gone.
ProcessCurl& processCurl() {
    static ProcessCurl* curl = new ProcessCurl;
    return *curl;
}

} // namespace

const char* configuredCurlSoname() {
    return kLibcurlSoname;
}

std::unique_ptr<const CurlApi> loadCurl(const char* soname, std::string& error) {
    std::string reason;
    const auto failed = [&] {
        error = std::string(soname) + " could not be loaded: " + reason;
        return nullptr;
    };
    // Bound lazily: binding every reference of its 29 libraries at once took 9.5 ms in a
    // process with the player's libraries, against 6.7 ms for a load that binds them as called.
    const SharedLibrary library = SharedLibrary::open(soname, reason, SharedLibrary::Binding::Lazy);
    if (!library.isOpen())
        return failed();
    auto api = std::make_unique<CurlApi>();
    CurlApi& a = *api;
    const bool ok = library.resolve("curl_global_init", a.globalInit, reason) &&
                    library.resolve("curl_easy_init", a.easyInit, reason) &&
                    library.resolve("curl_easy_cleanup", a.easyCleanup, reason) &&
                    library.resolve("curl_easy_setopt", a.easySetopt, reason) &&
                    library.resolve("curl_easy_getinfo", a.easyGetinfo, reason) &&
                    library.resolve("curl_easy_pause", a.easyPause, reason) &&
                    library.resolve("curl_easy_strerror", a.easyStrerror, reason) &&
                    library.resolve("curl_easy_nextheader", a.easyNextheader, reason) &&
                    library.resolve("curl_multi_init", a.multiInit, reason) &&
                    library.resolve("curl_multi_cleanup", a.multiCleanup, reason) &&
                    library.resolve("curl_multi_setopt", a.multiSetopt, reason) &&
                    library.resolve("curl_multi_add_handle", a.multiAddHandle, reason) &&
                    library.resolve("curl_multi_remove_handle", a.multiRemoveHandle, reason) &&
                    library.resolve("curl_multi_socket_action", a.multiSocketAction, reason) &&
                    library.resolve("curl_multi_info_read", a.multiInfoRead, reason) &&
                    library.resolve("curl_slist_append", a.slistAppend, reason) &&
                    library.resolve("curl_slist_free_all", a.slistFreeAll, reason);
    if (!ok)
        return failed();
    // Once per process, before any handle exists; the library stays open from here on.
    if (const CURLcode code = a.globalInit(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        reason = std::string("its initialisation failed: ") + a.easyStrerror(code);
        return failed();
    }
    return api;
}

void preloadCurl() {
    ProcessCurl& curl = processCurl();
    if (curl.preloadStarted.exchange(true))
        return;
    // The thread inherits the mask of the thread that creates it: every signal is blocked while
    // it is made, so there is no moment at which it could take one.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        std::lock_guard guard(curl.threadMutex);
        curl.preloader = std::thread([&curl] { curl.load(); });
    } catch (const std::system_error&) {
        // No thread to spare: the first HTTP open loads the library itself.
        curl.preloadStarted = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void waitForCurlPreload() {
    ProcessCurl& curl = processCurl();
    if (!curl.preloadStarted)
        return;
    curl.load(); // the preload's own call_once: this waits for it to return
    std::lock_guard guard(curl.threadMutex);
    if (curl.preloader.joinable() && curl.preloader.get_id() != std::this_thread::get_id())
        curl.preloader.join();
}

const CurlApi* curlLibrary(std::string& error) {
    ProcessCurl& curl = processCurl();
    curl.load();
    if (!curl.api)
        error = curl.error;
    return curl.api.get();
}

void overrideCurlSoname(std::string soname) {
    ProcessCurl& curl = processCurl();
    std::lock_guard guard(curl.sonameMutex);
    curl.soname = std::move(soname);
}

} // namespace ondabar
