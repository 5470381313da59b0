#pragma once

// Opening a shared library at run time, by its soname, and resolving its functions. The codec
// framework, the resampler, libcurl and libcrypto are opened this way, only when something needs
// them (libcurl also early, in the background), so a process never pays at its start for mapping
// and relocating them and the dozens of libraries they depend on.
//
// A library once opened stays mapped for the life of the process: its functions are kept in
// tables that any thread may read.

#include <string>

namespace ondabar {

class SharedLibrary {
public:
    // How the references of the library (and of the libraries it brings) to other libraries'
    // functions are bound. Now: every one at the open, so a library that cannot work fails there
    // and not in the middle of a stream. Lazy: each at its first call, as for a library linked to
    // the program; for a library with a large dependency tree opened into a process that already
    // has many (libcurl's 29 into the player's 31), where binding every reference at once costs
    // more than the rest of the load. The functions resolve() finds are checked either way.
    enum class Binding { Now, Lazy };

    // Opens `soname` (found the way the dynamic linker finds its dependencies). On failure the
    // handle is null and `error` says why, as the dynamic linker put it.
    static SharedLibrary open(const char* soname, std::string& error, Binding binding = Binding::Now);

    bool isOpen() const { return handle_ != nullptr; }

    // Resolves `name` into `function`; false (and `error` set) when the library lacks it.
    template <typename F> bool resolve(const char* name, F& function, std::string& error) const {
        void* symbol = lookup(name, error);
        function = reinterpret_cast<F>(symbol);
        return symbol != nullptr;
    }

private:
    void* lookup(const char* name, std::string& error) const;

    void* handle_ = nullptr;
    std::string soname_;
};

} // namespace ondabar
