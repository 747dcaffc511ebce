// The cross-mixer's description and factory for the shared entry points.
#include <new>

#include "module_entry.h"
#include "x_mix_module.h"

namespace vx::shell {

// The panner defines the same name in the same namespace, so a library can link only one of the
// two entry files.
const ModuleTexts kModuleTexts = {
    "VX_X_Mix",
    "X_Mix_VX2004",
    "X-Mix : Signal Cross Mixing\n"
    "Ver:2.0\n"
    "\n"
    "Features:\n"
    "Mix Modes:-\n"
    "   Balanced\n"
    "   Analogue\n"
    "   Peak1: Linear Rolloff\n"
    "   Peak2: Fast Analogue Rolloff\n"
    "   Peak3: Slow Analogue Rolloff\n"
    "Active ON/OFF switch\n"
    "\n"
    "Mix +/-5 V fades from Signal_A (-5 V) to Signal_B (+5 V); 0 V is the middle of the law.",
};

// The nothrow form makes a failed allocation a null result, which makeModule tests before asking
// for the host record.
SEModule_base* newModule(const VxHostServices* hostCallback, void* hostHandle) {
    return new (std::nothrow) vx::xmix::Module(hostCallback, hostHandle);
}

} // namespace vx::shell
