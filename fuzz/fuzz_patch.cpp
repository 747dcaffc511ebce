// libFuzzer target: patch files. Any bytes must give a patch or one HostError; a patch that names only
// deliverables by name is built and rendered for a few blocks.
#include <cstddef>
#include <cstdint>
#include <string>

#include "deliverables.h"
#include "run/engine.h"
#include "host_error.h"
#include "patch/patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace vx::host;
    vx::fuzz::deliverables();
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const PatchSpec patch = parsePatch(text, "fuzz.json", "/nonexistent-fuzz-folder");
        // A plugin given as a path could load any library on the machine; the fuzzer keeps to our modules.
        for (const ModuleSpec& module : patch.modules)
            if (module.plugin.find('/') != std::string::npos) return 0;
        RenderOverrides overrides;
        overrides.length = 2048;
        overrides.blockSize = patch.blockSize > 512 ? 512 : patch.blockSize;
        Engine engine(patch, ModuleLocator({VX_FUZZ_MODULE_DIR}), overrides);
        engine.render([](const float* const*, int32_t) {});
    } catch (const HostError&) {
    }
    return 0;
}
