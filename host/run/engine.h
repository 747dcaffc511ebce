// A patch file's contents made ready to render: bound to its modules, then scheduled.
#pragma once

#include "modules/module_locator.h"
#include "patch/patch.h"
#include "patch/patch_binding.h"
#include "run/scheduler.h"

namespace vx::host {

class Engine : public Scheduler {
public:
    // Loads the libraries, creates and opens the instances and checks every pin setting and connection against
    // the modules' descriptions; throws HostError naming the place in the patch file.
    Engine(const PatchSpec& patch, const ModuleLocator& locator, const RenderOverrides& overrides = {},
           TraceWriter* trace = nullptr)
        : Scheduler(bindPatch(patch, locator, overrides), trace) {}
};

} // namespace vx::host
