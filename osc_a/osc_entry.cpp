// The oscillator's description and factory for the shared entry points.
#include <new>

#include "module_entry.h"
#include "osc_module.h"

namespace vx::shell {

// Supplies the texts and the factory that tie the shared entry points to this oscillator. The HQ
// oscillator's entry file defines the same newModule in the same namespace, so one binary can link
// only one of the two. The pitch figures users read here follow from doubling per volt: 13.75 Hz
// doubled five times is 440 Hz at 5 V.
const ModuleTexts kModuleTexts = {
    "VX_Audio_Osc_A",
    "Audio_Osc_A_VX2006",
    "Audio Oscillator A\n"
    "Ver:2.0\n"
    "\n"
    "Pitch Mod Accuracy: High: Realtime Modulation (Recommended)  Low: Block Accurate (ok for Slow modulation)\n"
    "Sync Accuracy: High: (Recommended)\n"
    "Active Harmonics: Set the number of active harmonics - can be used as a simple filter by removing high "
    "harmonics\n"
    "Freq Limit: Defines the Frequency (Hz) above which the harmonics are removed *Note Root Harmonic always sounds\n"
    "Limit Freq?: ON/OFF:\n"
    "   ON: standard setting for normal playing\n"
    "   OFF: Frequencies can go beyond Nyquist causing foldback frequencies/wierd FX etc\n"
    "HOLD: When ON the output of the oscillator freezes - can be useful for LFO use etc\n"
    "Active: Off,On ( When not used, set to Off to save CPU )\n"
    "\n"
    "The oscillator starts inactive: set Active to ON. Pitch is 1 V per octave with 0 V at 13.75 Hz (5 V = 440 Hz).",
};

// When memory runs out, the nothrow form yields null instead of throwing, so a caller has to check
// the result; an exception from the constructor itself would still pass through. Nothing here
// keeps the pointer, so the object's lifetime is the caller's concern.
SEModule_base* newModule(const VxHostServices* hostCallback, void* hostHandle) {
    return new (std::nothrow) vx::osc::Module(hostCallback, hostHandle);
}

} // namespace vx::shell
