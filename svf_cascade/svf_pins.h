// The filter cascade's pins, one row per pin in index order (Pin in svf_module.h): what describePin answers, and
// how the LV2 bridge presents each. Input and output are audio ports; cutoff and resonance are controls a user
// sets and automates, CV ports in the #cv variant.
#pragma once

#include "pin_table.h"

namespace vx::svf {

inline constexpr shell::PinSpec kPins[] = {
    {"Audio_in", DR_IN, DT_FSAMPLE, "0", nullptr, 0, shell::audioPort("in")},
    {"Cutoff (0-10v coeff)", DR_IN, DT_FSAMPLE, "5.00", nullptr, 0, shell::controlPort("cutoff", 0, 10, true)},
    {"Res 0-10v", DR_IN, DT_FSAMPLE, "0.00", nullptr, 0, shell::controlPort("resonance", 0, 10, true)},
    {"Out", DR_OUT, DT_FSAMPLE, nullptr, nullptr, 0, shell::audioPort("out")},
    {"Filter Choice", DR_IN, DT_LIST, "0", "Lpf,Hpf,Bpf,Notch,Peak A,Peak B,Bypass,Off", 0, shell::listPort("response")},
    {"Cascade", DR_IN, DT_LIST, "0", "1,2,3,4,5,6,7,8", 0, shell::listPort("stages")},
    {"Active", DR_IN, DT_LIST, "0", "OFF,ON", 0, shell::listPort("active")},
    {"Res Balancing", DR_IN, DT_LIST, "1", "Manual,Auto", 0, shell::listPort("res_balancing")},
};

} // namespace vx::svf
