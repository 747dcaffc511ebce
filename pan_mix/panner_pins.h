// The panner's pins, one row per pin in index order (Pin in panner_module.h): what describePin answers, and how
// the LV2 bridge presents each. The input and both outputs are audio ports; volume and pan are controls a user
// sets and automates, CV ports in the #cv variant.
#pragma once

#include <cstdint>

#include "pin_table.h"

namespace vx::panner {

// The host's flag on the audio input.
inline constexpr int32_t kAudioInFlags = 0x200;

inline constexpr shell::PinSpec kPins[] = {
    {"Audio_In", DR_IN, DT_FSAMPLE, "0", nullptr, kAudioInFlags, shell::audioPort("in")},
    {"Volume", DR_IN, DT_FSAMPLE, "10.00", nullptr, 0, shell::controlPort("volume", -10, 10, true)},
    {"Pan +/-5", DR_IN, DT_FSAMPLE, "0.00", "5,-5,5,-5", 0, shell::controlPort("pan", -5, 5, true)},
    {"Left", DR_OUT, DT_FSAMPLE, nullptr, nullptr, 0, shell::audioPort("left")},
    {"Right", DR_OUT, DT_FSAMPLE, nullptr, nullptr, 0, shell::audioPort("right")},
    {"Pan_Mode", DR_IN, DT_LIST, "0", "Balanced,Analogue,Peak1,Peak2,Peak3", 0, shell::listPort("pan_mode")},
    {"Volume Mode", DR_IN, DT_LIST, "0", "Linear,Analogue", 0, shell::listPort("volume_mode")},
};

} // namespace vx::panner
