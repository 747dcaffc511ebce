// The HQ oscillator's description and factory for the shared entry points: the oscillator's code over its finer
// tables, with band-limited sync and the harmonic ceiling (HqOscillator).
#include <new>

#include "module_entry.h"
#include "osc_module.h"

namespace vx::shell {

const ModuleTexts kModuleTexts = {
    "VX_Audio_Osc_A_HQ",
    "Audio_Osc_A_HQ_VX2006",
    "Audio Oscillator A HQ\n"
    "Ver:2.0\n"
    "\n"
    "The pins, modes and settings of Audio Oscillator A, with less aliasing:\n"
    "- tables of 16384 points instead of 512: the images of the table interpolation lie about 60 dB lower "
    "(below -90 dB of the signal at every pitch with Limit Freq ON);\n"
    "- Sync Accuracy High restarts the phase band-limited (the breaks in value, slope and curvature smoothed over "
    "six samples);\n"
    "- Limit Freq ON never lets a harmonic past 0.45 x the sample rate, whatever Freq Limit says.\n"
    "Costs about 168 MB of shared tables per sample rate and a little more CPU than the exact oscillator.\n"
    "\n"
    "The oscillator starts inactive: set Active to ON. Pitch is 1 V per octave with 0 V at 13.75 Hz (5 V = 440 Hz).",
};

SEModule_base* newModule(const VxHostServices* hostCallback, void* hostHandle) {
    return new (std::nothrow) vx::osc::HqModule(hostCallback, hostHandle);
}

} // namespace vx::shell
