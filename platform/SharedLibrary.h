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
    // Opens `soname` (found the way the dynamic linker finds its dependencies). On failure the
    // handle is null and `error` says why, as the dynamic linker put it.
    static SharedLibrary open(const char* soname, std::string& error);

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
