// The two exports of every deliverable. Only these two symbols leave the library (see exports.map).
#include <new>

#include "gui_module.h"
#include "module_entry.h"
#include "vx_abi.h"

#define VX_EXPORT extern "C" __attribute__((visibility("default")))

VX_EXPORT int32_t getModuleProperties(int32_t index, ModuleDescription* properties) {
    if (index != 0 || !properties) return 0;
    properties->name = vx::shell::kModuleTexts.name;
    properties->uniqueId = vx::shell::kModuleTexts.uniqueId;
    properties->aboutText = vx::shell::kModuleTexts.aboutText;
    properties->sdkVersion = VX_SDK_VERSION;
    return 1;
}

VX_EXPORT VxModuleRecord* makeModule(int32_t index, int32_t kind, const VxHostServices* hostCallback,
                                     void* hostHandle) {
    if (index != 0) return nullptr;
    // A host speaking another version of the interface would call through a record it cannot read.
    if (hostCallback && (hostCallback->abiVersion < VX_ABI_OLDEST_VERSION || hostCallback->abiVersion > VX_ABI_VERSION))
        return nullptr;
    if (kind == VX_KIND_PROCESS) {
        SEModule_base* module = vx::shell::newModule(hostCallback, hostHandle);
        return module ? module->hostRecord() : nullptr;
    }
    if (kind == VX_KIND_GUI) {
        GuiModule* gui = new (std::nothrow) GuiModule(hostCallback, hostHandle);
        return gui ? gui->hostRecord() : nullptr;
    }
    return nullptr;
}
