// The cross-mixer's pins, one row per pin in index order (Pin in x_mix_module.h): what describePin answers, and
// how the LV2 bridge presents each. The signals a patch wires from another module are audio ports; the mix is a
// control a user sets and automates, a CV port in the #cv variant.
#pragma once

#include "pin_table.h"

namespace vx::xmix {

inline constexpr shell::PinSpec kPins[] = {
    {"Signal_A", DR_IN, DT_FSAMPLE, "0", nullptr, 0, shell::audioPort("signal_a")},
    {"Signal_B", DR_IN, DT_FSAMPLE, "0", nullptr, 0, shell::audioPort("signal_b")},
    {"Mix +/-5", DR_IN, DT_FSAMPLE, "0.00", "5,-5,5,-5", 0, shell::controlPort("mix", -5, 5, true)},
    {"Out", DR_OUT, DT_FSAMPLE, nullptr, nullptr, 0, shell::audioPort("out")},
    {"Mix Mode", DR_IN, DT_LIST, "0", "Balanced,Analogue,Peak1,Peak2,Peak3,OFF", 0, shell::listPort("mix_mode")},
    {"Active", DR_IN, DT_LIST, "1", "OFF,ON", 0, shell::listPort("active")},
};

} // namespace vx::xmix
