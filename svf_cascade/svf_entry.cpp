// The filter's description and factory for the shared entry points.
#include <new>

#include "module_entry.h"
#include "svf_module.h"

namespace vx::shell {

// The three literals are separate fields. The quoted lines after the second comma form one string,
// since adjacent literals join, so a comma slipped in between them would split it into extra
// fields. As for the last line, 10 V is the sample value 1.0, and f = 2 sin(pi x fc / rate) gives
// 1 at fc = rate / 6.
const ModuleTexts kModuleTexts = {
    "VX_SVar_Filter_Cascade",
    "State_Variable_Cascading_Filter_Choice_VX2005",
    "State Variable Cascading Filter with Filter Choice output\n"
    "Ver:1.0\n"
    "\n"
    "State Variable filter operating within the Stable band 1/3 Nyquist (1/6 Sample Rate approx)\n"
    "Extended Cutoff response can be achieved by manipulating Cutoff and Res above the stable band\n"
    "\n"
    "Features:\n"
    "User Choice of:- Lpf, Hpf, Bpf, Notch, Peak A, Peak B, Bypass and Off modes\n"
    "Cutoff: Direct Coefficient value Stable band 0->10v = 0->1/3 Nyquist (1/6 Sample Rate approx)\n"
    "   *See example se1 for V/Khz and V/Oct cutoff control\n"
    "Resonance: Stable band 0->10v\n"
    "Cascade: Filter can be cascaded up to 8 times (i.e in series)\n"
    "   *Extremely loud signals can be caused with high cascading Esp with Resonance\n"
    "Res Balancing:\n"
    "   Manual:- Direct User control *Can cause loud signals with Cascading\n"
    "   Auto:- Balances the Resonance response according to the Cascade setting\n"
    "Active On/Off switch (for Auto control etc)\n"
    "\n"
    "The filter starts switched off: set Active to ON. Cutoff 10 V puts the cutoff at 1/6 of the sample rate.",
};

// std::nothrow turns a failed allocation into a null result rather than a std::bad_alloc thrown
// into the caller.
SEModule_base* newModule(const VxHostServices* hostCallback, void* hostHandle) {
    return new (std::nothrow) vx::svf::Module(hostCallback, hostHandle);
}

} // namespace vx::shell
