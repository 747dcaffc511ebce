// What a deliverable gives the shared entry points: its description texts and a way to create its Module.
// Each deliverable defines both in one small file beside its Module class.
#pragma once

#include "se_module_base.h"
#include "vx_abi.h"

namespace vx::shell {

struct ModuleTexts {
    const char* name;
    const char* uniqueId;
    const char* aboutText;
};

extern const ModuleTexts kModuleTexts;

// A new Module whose SEModule_base part keeps hostCallback and hostHandle, or null when it cannot be made.
SEModule_base* newModule(const VxHostServices* hostCallback, void* hostHandle);

} // namespace vx::shell
