/*
 * Opens a shared library file and makes sure it is a module library before anyone can use it. load
 * finds the two entry points, asks for the description of module 0 and copies it into info_. A
 * failed step throws a HostError that starts with the path, so a caller receives either a complete
 * library or an exception.
 */
#include "module_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include "host_error.h"

namespace vx::host {

namespace {
[[noreturn]] void fail(const std::string& path, const std::string& why) {
    throw HostError(ErrorKind::Module, path + ": " + why);
}

std::string textOrEmpty(const char* text) { return text ? std::string(text) : std::string(); }
} // namespace

std::shared_ptr<ModuleLibrary> ModuleLibrary::load(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) fail(path, "no such module library");
    if (!S_ISREG(st.st_mode)) fail(path, "not a regular file");

    // Owned from here on, so a throw below destroys the object, and its destructor closes the
    // handle if one was opened.
    std::shared_ptr<ModuleLibrary> library(new ModuleLibrary());
    library->path_ = path;
    // A path without a slash would make the loader search its own folders instead of opening this file.
    const std::string loadPath = path.find('/') == std::string::npos ? "./" + path : path;
    // Clears any older loader error, so that the text read after a failed dlopen belongs to this
    // call.
    dlerror();
    // RTLD_NOW makes an unresolved symbol fail here rather than at its first call, and RTLD_LOCAL
    // keeps the library's symbols from resolving references in libraries loaded later.
    library->handle_ = dlopen(loadPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library->handle_) {
        const char* why = dlerror();
        fail(path, std::string("cannot be loaded as a module library: ") + (why ? why : "unknown loader error"));
    }
    library->getModuleProperties_ =
        reinterpret_cast<VxGetModulePropertiesFn>(dlsym(library->handle_, "getModuleProperties"));
    library->makeModule_ = reinterpret_cast<VxMakeModuleFn>(dlsym(library->handle_, "makeModule"));
    if (!library->getModuleProperties_ && !library->makeModule_)
        fail(path, "exports neither getModuleProperties nor makeModule: not a module library");
    if (!library->getModuleProperties_) fail(path, "does not export getModuleProperties");
    if (!library->makeModule_) fail(path, "does not export makeModule");

    // Zeroed first, so a field the module leaves alone reads as null in the checks below.
    ModuleDescription description{};
    if (library->getModuleProperties_(0, &description) == 0)
        fail(path, "getModuleProperties(0) answered 0: the library describes no module");
    if (!description.name || !description.uniqueId)
        fail(path, "getModuleProperties(0) left the module's name or unique id empty");
    library->info_.name = description.name;
    library->info_.uniqueId = description.uniqueId;
    library->info_.aboutText = textOrEmpty(description.aboutText);
    library->info_.sdkVersion = description.sdkVersion;
    return library;
}

ModuleLibrary::~ModuleLibrary() {
    if (handle_) dlclose(handle_);
}

} // namespace vx::host
