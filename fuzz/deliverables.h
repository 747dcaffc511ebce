// Every deliverable, loaded once and kept loaded for the whole fuzz run. libFuzzer reads the coverage counters of
// every instrumented library it has seen, after each input; a library a patch loaded and the engine then
// unloaded would leave those counters unmapped. A handle held here keeps each library's reference count above
// zero, so the engine's own load and unload of it never unmaps it.
#pragma once

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "vx_deliverables.h"
#include "modules/module_library.h"

namespace vx::fuzz {

inline constexpr int kDeliverableCount = static_cast<int>(std::size(kDeliverables));

// The loaded libraries, in kDeliverables' order (generated/vx_deliverables.h).
inline const std::vector<std::shared_ptr<host::ModuleLibrary>>& deliverables() {
    static const std::vector<std::shared_ptr<host::ModuleLibrary>> loaded = [] {
        std::vector<std::shared_ptr<host::ModuleLibrary>> libraries;
        for (const char* name : kDeliverables)
            libraries.push_back(host::ModuleLibrary::load(std::string(VX_FUZZ_MODULE_DIR) + "/" + name + ".so"));
        return libraries;
    }();
    return loaded;
}

} // namespace vx::fuzz
