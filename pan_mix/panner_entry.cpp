// The panner's description and factory for the shared entry points.
#include <new>

#include "module_entry.h"
#include "panner_module.h"

namespace vx::shell {

// The extern declaration in module_entry.h gives this const external linkage, which
// entry_points.cpp needs. getModuleProperties hands out these pointers uncopied, so they must stay
// string literals or other static storage.
const ModuleTexts kModuleTexts = {
    "VX_Panner2",
    "Pan_Lin_Vol_VX2003",
    "Panner\n"
    "Ver:2.0\n"
    "\n"
    "Features:\n"
    "Volume Modes:\n"
    "   Linear: +/- multiplication (*for dB control use VX_dB_to_Level)\n"
    "   Analogue: Exponential (Exp of -ve Vol = +ve)\n"
    "Pan Modes:-\n"
    "   Balanced\n"
    "   Analogue\n"
    "   Peak1: Linear Rolloff\n"
    "   Peak2: Fast Analogue Rolloff\n"
    "   Peak3: Slow Analogue Rolloff\n"
    "\n"
    "Pan +/-5 V moves Audio_In from Left (-5 V) to Right (+5 V); Volume 10 V is unity gain.",
};

// A failed allocation gives null, which makeModule passes on, so no bad_alloc from it crosses the
// C interface.
SEModule_base* newModule(const VxHostServices* hostCallback, void* hostHandle) {
    return new (std::nothrow) vx::panner::Module(hostCallback, hostHandle);
}

} // namespace vx::shell
