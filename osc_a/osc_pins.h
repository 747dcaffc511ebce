// The oscillator's pins, the same for the exact build and the HQ one, one row per pin in index order (Pin in
// osc_module.h): what describePin answers, and how the LV2 bridge presents each. The output is an audio port;
// pitch, the phase input, sync and the frequency limit are controls a user sets and automates (hosts deliver them
// once per run, so the module's static branches serve them). Sync is a control too: a step from zero or below to
// above zero restarts the phase, as a static sync change does. In the #cv variant pitch, phase and sync are CV ports.
#pragma once

#include <array>
#include <cstddef>

#include "pin_table.h"

namespace vx::osc {

// "1,2,...,256", with five tabs before each of 10, 20, ..., 250 and after the final 256.
inline constexpr int kHarmonicsItems = 256;
constexpr std::size_t harmonicsTextLength(bool write = false, char* out = nullptr) {
    std::size_t length = 0;
    const auto put = [&](char c) {
        if (write) out[length] = c;
        ++length;
    };
    for (int n = 1; n <= kHarmonicsItems; ++n) {
        if (n > 1) put(',');
        if (n % 10 == 0 && n <= 250)
            for (int t = 0; t < 5; ++t) put('\t');
        char digits[4] = {};
        int count = 0;
        for (int v = n; v > 0; v /= 10) digits[count++] = static_cast<char>('0' + v % 10);
        while (count > 0) put(digits[--count]);
    }
    for (int t = 0; t < 5; ++t) put('\t');
    return length;
}
inline constexpr auto kHarmonicsList = [] {
    std::array<char, harmonicsTextLength() + 1> text{};
    harmonicsTextLength(true, text.data());
    return text;
}();

inline constexpr const char* kWaveformList =
    "Sine,Saw,Ramp,Soft Ramp,Peak Ramp,Square,Triangle,Peak,Octava,Cluster1,Cluster2";
inline constexpr const char* kWaveModes = "Single,Dual+,Dual-,Dual Width+,Dual Width-,PhaseDist A,PhaseDist Ext=7";

inline constexpr shell::PinSpec kPins[] = {
    {"Pitch", DR_IN, DT_FSAMPLE, "5.000", nullptr, 0, shell::controlPort("pitch", -3, 10, true)},
    {"Phase/Width/Depth +/-10", DR_IN, DT_FSAMPLE, "0.0", nullptr, 0,
     shell::controlPort("phase_width_depth", -10, 10, true)},
    {"Sync", DR_IN, DT_FSAMPLE, "0.0", nullptr, 0, shell::controlPort("sync", -10, 10, true)},
    {"Wave.Out", DR_OUT, DT_FSAMPLE, nullptr, nullptr, 0, shell::audioPort("out")},
    {"Waveform A", DR_IN, DT_LIST, "0", kWaveformList, 0, shell::listPort("waveform_a")},
    {"Waveform B", DR_IN, DT_LIST, "0", kWaveformList, 0, shell::listPort("waveform_b")},
    {"Harmonics A", DR_IN, DT_LIST, "255", kHarmonicsList.data(), 0, shell::listPort("harmonics_a")},
    {"Harmonics B", DR_IN, DT_LIST, "255", kHarmonicsList.data(), 0, shell::listPort("harmonics_b")},
    {"Wave Mode", DR_IN, DT_LIST, "0", kWaveModes, 0, shell::listPort("wave_mode")},
    {"Freq Limit (Hz)", DR_IN, DT_FSAMPLE, "20000", "22050,100,22050,100", 0, shell::controlPort("freq_limit", 100, 22050)},
    {"Limit Freq?", DR_IN, DT_LIST, "1", "OFF,ON", 0, shell::listPort("limit_freq")},
    {"Pitch Mode", DR_IN, DT_LIST, "0", "Oct,Khz,Hz", 0, shell::listPort("pitch_mode")},
    {"PitchMod Accuracy", DR_IN, DT_LIST, "1", "Low,High", 0, shell::listPort("pitch_mod_accuracy")},
    {"Sync Accuracy", DR_IN, DT_LIST, "1", "Low,High", 0, shell::listPort("sync_accuracy")},
    {"HOLD: On/Off", DR_IN, DT_LIST, "0", "OFF,ON", 0, shell::listPort("hold")},
    {"Active", DR_IN, DT_LIST, "0", "OFF,ON", 0, shell::listPort("active")},
};

} // namespace vx::osc
