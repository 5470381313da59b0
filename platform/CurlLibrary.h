#pragma once

// libcurl, opened at run time by the soname the build found. Nothing links it: the dynamic
// linker's work for libcurl and the 28 libraries it brings (TLS, Kerberos, LDAP, SSH, HTTP/2,
// IDN...) is no part of the start of a process that never opens an HTTP stream (a help text, a
// run of local files). A program that will open one calls preloadCurl() first thing: the load
// runs on a thread of its own while the program goes on, and the first HTTP open finds it done
// (or waits for the rest of it); an open with no preload before it loads the library itself.
//
// While the load maps and relocates, the dynamic linker holds its locks: a thread that starts
// another thread or opens a library in that time waits for it (pthread_create takes the lock
// that guards thread-local storage). The preload therefore overlaps only work that does neither.
//
// Every function the HTTP stream calls is resolved once, at the load, and libcurl's global
// initialisation runs once, there too; a missing library or function makes that load fail as a
// whole, with the reason kept for every later caller. The table is immutable once loaded and
// stays valid for the life of the process (the library is never closed).
//
// The variadic functions (easySetopt, easyGetinfo, multiSetopt) are called through pointers of
// their own variadic type, so the default argument promotions apply as they do for a direct
// call: pass `long` for long options, `curl_off_t` for large ones, pointers as pointers.

#include <curl/curl.h>
#include <curl/header.h>

#include <memory>
#include <string>

namespace ondabar {

struct CurlApi {
    decltype(&::curl_global_init) globalInit = nullptr;
    decltype(&::curl_easy_init) easyInit = nullptr;
    decltype(&::curl_easy_cleanup) easyCleanup = nullptr;
    decltype(&::curl_easy_setopt) easySetopt = nullptr;
    decltype(&::curl_easy_getinfo) easyGetinfo = nullptr;
    decltype(&::curl_easy_pause) easyPause = nullptr;
    decltype(&::curl_easy_strerror) easyStrerror = nullptr;
    decltype(&::curl_easy_nextheader) easyNextheader = nullptr;
    decltype(&::curl_multi_init) multiInit = nullptr;
    decltype(&::curl_multi_cleanup) multiCleanup = nullptr;
    decltype(&::curl_multi_setopt) multiSetopt = nullptr;
    decltype(&::curl_multi_add_handle) multiAddHandle = nullptr;
    decltype(&::curl_multi_remove_handle) multiRemoveHandle = nullptr;
    decltype(&::curl_multi_socket_action) multiSocketAction = nullptr;
    decltype(&::curl_multi_info_read) multiInfoRead = nullptr;
    decltype(&::curl_slist_append) slistAppend = nullptr;
    decltype(&::curl_slist_free_all) slistFreeAll = nullptr;
};

// The soname the build found ("libcurl.so.4").
const char* configuredCurlSoname();

// Opens `soname`, resolves the table and initialises libcurl; null on failure, with `error`
// saying "<soname> could not be loaded: <reason>". The process-wide curlLibrary() uses this once.
std::unique_ptr<const CurlApi> loadCurl(const char* soname, std::string& error);

// Starts the process-wide load on a short-lived thread of its own (all signals blocked on it, so
// a signal meant for the program's own handling never lands there) and returns at once. Any
// thread; calls after the first do nothing. Should the thread not start, the first
// curlLibrary() call loads the library itself.
void preloadCurl();

// Waits for a preload in progress to end, its thread included (which also frees what OpenSSL kept
// for that thread); returns at once when none was started or it is done.
// A program calls it before it exits, so that no load (libcurl's and OpenSSL's initialisation
// among it) runs on while the exit destroys static objects and runs the libraries' exit handlers.
void waitForCurlPreload();

// The process-wide table. The first call (any thread) waits for a preload in progress, or loads
// the library itself when nothing started one; every later call returns at once. Null when
// libcurl cannot be loaded: `error` then says why, on every call (and the first failure is
// logged once). Call it only where waiting for the load is acceptable: a data source's run loop,
// never a render thread or a UI thread.
const CurlApi* curlLibrary(std::string& error);

// Makes the process-wide loader open another library. Only before the first load or preload;
// for tests of the missing-library path and for diagnostics.
void overrideCurlSoname(std::string soname);

} // namespace ondabar
