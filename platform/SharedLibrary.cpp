/*
 * Opens shared libraries with dlopen and looks up their symbols, turning failures into text for
 * the caller. A failed open still returns an object that knows its soname, so a later lookup can
 * name the library in its error.
 */
#include "platform/SharedLibrary.h"

#include <dlfcn.h>

namespace ondabar {

SharedLibrary SharedLibrary::open(const char* soname, std::string& error, Binding binding) {
    SharedLibrary library;
    library.soname_ = soname;
    // Kept local, so that its symbols never stand in for anyone else's.
    library.handle_ = ::dlopen(soname, (binding == Binding::Now ? RTLD_NOW : RTLD_LAZY) | RTLD_LOCAL);
    if (!library.handle_) {
        // dlerror may return null, which must not be assigned to a std::string.
        const char* reason = ::dlerror();
        error = reason ? reason : std::string("cannot open ") + soname;
    }
    return library;
}

void* SharedLibrary::lookup(const char* name, std::string& error) const {
    if (!handle_) {
        error = soname_ + " is not open";
        return nullptr;
    }
    ::dlerror();
    void* symbol = ::dlsym(handle_, name);
    if (!symbol)
        error = soname_ + " has no " + name;
    return symbol;
}

} // namespace ondabar
