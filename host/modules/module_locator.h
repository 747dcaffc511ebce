// Finds a module library by its deliverable name: --modules DIR first, then each folder of
// $VXHOST_MODULE_PATH (colon separated), then next to the program (../lib/vx-modules installed, ../modules in the
// build tree). A name containing "/" is a path.
//
// A program with its modules linked in (the WebAssembly build, which has no dynamic loader) makes the locator from
// their list instead: it finds them by name and searches no folder.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vx_abi.h"

namespace vx::host {

class ModuleLibrary;

// A module linked into the program: its deliverable name and its two entry points.
struct LinkedModule {
    const char* name;
    VxGetModulePropertiesFn getModuleProperties;
    VxMakeModuleFn makeModule;
};

class ModuleLocator {
public:
    // The search folders from the option, the environment and the program's own place.
    static ModuleLocator standard(const std::optional<std::string>& modulesOption);
    explicit ModuleLocator(std::vector<std::string> folders) : folders_(std::move(folders)) {}
    explicit ModuleLocator(std::vector<LinkedModule> linked) : linked_(std::move(linked)) {}

    // The library's path; throws HostError (Module) naming what was searched. A path is taken relative to
    // `relativeTo` when that is given.
    std::string locate(const std::string& name, const std::filesystem::path& relativeTo = {}) const;
    // The library locate() answered `located` for, loaded (or, linked in, described); throws HostError (Module).
    std::shared_ptr<ModuleLibrary> load(const std::string& located) const;
    const std::vector<std::string>& folders() const { return folders_; }
    // The *.so files of a folder, sorted (none when it cannot be read).
    static std::vector<std::string> librariesIn(const std::string& folder);

private:
    std::vector<std::string> folders_;
    std::vector<LinkedModule> linked_;
};

} // namespace vx::host
