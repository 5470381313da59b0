#include "platform/CurlLibrary.h"

#include "platform/LazyLibrary.h"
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

std::unique_ptr<const CurlApi> loadAndLogCurl(const std::string& soname, std::string& error) {
    auto api = loadCurl(soname.c_str(), error);
    if (!api)
        logf("%s", error);
    return api;
}

LazyLibrary<CurlApi>& processCurl() {
    return LazyLibrary<CurlApi>::processWide(kLibcurlSoname, &loadAndLogCurl);
}

// The preload thread, joined by waitForCurlPreload: only once it has ended has OpenSSL freed
// what it keeps per thread (a process that exits while the thread winds down leaks it). Never
// destroyed, as the loader is not.
struct CurlPreload {
    std::atomic<bool> started{false};
    std::mutex threadMutex;
    std::thread thread; // guarded by threadMutex
};

CurlPreload& curlPreload() {
    static CurlPreload* preload = new CurlPreload;
    return *preload;
}

// The load, on whichever thread comes first; the others wait for it.
void loadCurlOnce() {
    std::string error;
    processCurl().get(error);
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
    CurlPreload& preload = curlPreload();
    if (preload.started.exchange(true))
        return;
    // The thread inherits the mask of the thread that creates it: every signal is blocked while
    // it is made, so there is no moment at which it could take one.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        std::lock_guard guard(preload.threadMutex);
        preload.thread = std::thread(loadCurlOnce);
    } catch (const std::system_error&) {
        // No thread to spare: the first HTTP open loads the library itself.
        preload.started = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void waitForCurlPreload() {
    CurlPreload& preload = curlPreload();
    if (!preload.started)
        return;
    loadCurlOnce(); // the loader's own once: this waits for the preload's load to return
    std::lock_guard guard(preload.threadMutex);
    if (preload.thread.joinable() && preload.thread.get_id() != std::this_thread::get_id())
        preload.thread.join();
}

const CurlApi* curlLibrary(std::string& error) {
    return processCurl().get(error);
}

void overrideCurlSoname(std::string soname) {
    processCurl().overrideNames(std::move(soname));
}

} // namespace ondabar
