// One loaded module library: the dynamic loader's handle, the two entry points and the description record. A module
// linked into the program has its entry points and no handle.
#pragma once

#include <memory>
#include <string>

#include "modules/pin_table_cache.h"
#include "vx_abi.h"

namespace vx::host {

struct ModuleInfo {
    std::string name;
    std::string uniqueId;
    std::string aboutText;
    int32_t sdkVersion = 0;
};

class ModuleLibrary {
public:
    // Loads the library at `path`; throws HostError (Module) naming the file and the reason.
    static std::shared_ptr<ModuleLibrary> load(const std::string& path);
    // A module linked into the program under `name`; throws HostError (Module) as load() does.
    static std::shared_ptr<ModuleLibrary> linked(const std::string& name, VxGetModulePropertiesFn getModuleProperties,
                                                 VxMakeModuleFn makeModule);
    ~ModuleLibrary();
    ModuleLibrary(const ModuleLibrary&) = delete;
    ModuleLibrary& operator=(const ModuleLibrary&) = delete;

    const std::string& path() const { return path_; }
    const ModuleInfo& info() const { return info_; }
    VxMakeModuleFn makeModuleFunction() const { return makeModule_; }
    VxGetModulePropertiesFn getModulePropertiesFunction() const { return getModuleProperties_; }
    // The pin descriptions its instances share.
    PinTableCache& pinTables() const { return pinTables_; }

private:
    ModuleLibrary() = default;
    // Reads the description record through the entry points; throws as load() does.
    void describe();

    std::string path_;
    void* handle_ = nullptr;
    VxMakeModuleFn makeModule_ = nullptr;
    VxGetModulePropertiesFn getModuleProperties_ = nullptr;
    ModuleInfo info_;
    mutable PinTableCache pinTables_;
};

} // namespace vx::host
