// How the bridge presents each module's pins to an LV2 host. List pins are integer control ports with one scale
// point per item. Float pins are either audio (a signal: it streams, port data is copied sample by sample) or
// control (a setting in volts: a change is told to the module at the first sample of the run that sees it).
#pragma once

#include <cstring>

namespace vx::lv2 {

enum class Role { Audio, Control };

struct FloatPinRole {
    const char* pin;
    Role role;
    float minimumVolts; // for control ports whose pin has no range text
    float maximumVolts;
};

struct PluginEntry {
    const char* deliverable;
    const char* uri;
    FloatPinRole floats[8];
};

// Why each pin is what it is:
// - Signals that a patch wires from another module (the mixer's and filter's inputs, the panner's input, every
//   output) are audio ports.
// - Controls a user sets and automates (mix, pan, volume, cutoff, resonance, pitch, the phase input, the frequency
//   limit) are control ports, in volts. Hosts deliver them once per run, so they act as static values, which is
//   what the modules' static branches are for. The oscillator's Sync is a control port too: a step from zero or
//   below to above zero restarts the phase, as a static sync change does.
inline constexpr PluginEntry kPlugins[] = {
    {"x_mix", "urn:vx-modules:x_mix",
     {{"Signal_A", Role::Audio, 0, 0}, {"Signal_B", Role::Audio, 0, 0}, {"Mix +/-5", Role::Control, -5, 5},
      {"Out", Role::Audio, 0, 0}}},
    {"panner", "urn:vx-modules:panner",
     {{"Audio_In", Role::Audio, 0, 0}, {"Volume", Role::Control, -10, 10}, {"Pan +/-5", Role::Control, -5, 5},
      {"Left", Role::Audio, 0, 0}, {"Right", Role::Audio, 0, 0}}},
    {"svar_filter_cascade", "urn:vx-modules:svar_filter_cascade",
     {{"Audio_in", Role::Audio, 0, 0}, {"Cutoff (0-10v coeff)", Role::Control, 0, 10},
      {"Res 0-10v", Role::Control, 0, 10}, {"Out", Role::Audio, 0, 0}}},
    {"audio_osc_a", "urn:vx-modules:audio_osc_a",
     {{"Pitch", Role::Control, -3, 10}, {"Phase/Width/Depth +/-10", Role::Control, -10, 10},
      {"Sync", Role::Control, -10, 10}, {"Wave.Out", Role::Audio, 0, 0}, {"Freq Limit (Hz)", Role::Control, 100, 22050}}},
};
inline constexpr int kPluginCount = sizeof(kPlugins) / sizeof(kPlugins[0]);

inline const FloatPinRole* roleOf(const PluginEntry& plugin, const char* pin) {
    for (const FloatPinRole& r : plugin.floats)
        if (r.pin && std::strcmp(r.pin, pin) == 0) return &r;
    return nullptr;
}

// An audio port: every float output, and the float inputs the table names as signals. Lists and all other float
// inputs are control ports.
inline bool isAudioPort(const PluginEntry& plugin, const char* pin, bool isInput, bool isList) {
    if (isList) return false;
    if (!isInput) return true;
    const FloatPinRole* role = roleOf(plugin, pin);
    return role && role->role == Role::Audio;
}

} // namespace vx::lv2
