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

// The port symbol of a pin: DAW projects store settings by symbol, so these never change once released.
struct PortSymbol {
    const char* pin;
    const char* symbol;
};

struct PluginEntry {
    const char* deliverable;
    const char* uri;
    const char* pluginClass; // the lv2 class hosts list the plug-in under
    FloatPinRole floats[8];
    PortSymbol symbols[16];
    const char* cvUri;       // the variant whose modulation inputs are CV ports
    const char* cvInputs[4]; // those inputs
};

// The bridge's own control after the module's pins: how long a control change takes as a linear stream into a
// float pin, in milliseconds (0: a static change at the first sample of the run, exactly as in vxhost).
inline constexpr const char* kSmoothingSymbol = "smoothing_ms";
inline constexpr float kDefaultSmoothingMs = 10.0f;

// The exact oscillator and its HQ variant have the same pins, so the same ports.
constexpr PluginEntry oscillatorEntry(const char* deliverable, const char* uri, const char* cvUri) {
    return {deliverable, uri, "OscillatorPlugin",
        {{"Pitch", Role::Control, -3, 10}, {"Phase/Width/Depth +/-10", Role::Control, -10, 10},
         {"Sync", Role::Control, -10, 10}, {"Wave.Out", Role::Audio, 0, 0}, {"Freq Limit (Hz)", Role::Control, 100, 22050}},
        {{"Pitch", "pitch"}, {"Phase/Width/Depth +/-10", "phase_width_depth"}, {"Sync", "sync"}, {"Wave.Out", "out"},
         {"Waveform A", "waveform_a"}, {"Waveform B", "waveform_b"}, {"Harmonics A", "harmonics_a"},
         {"Harmonics B", "harmonics_b"}, {"Wave Mode", "wave_mode"}, {"Freq Limit (Hz)", "freq_limit"},
         {"Limit Freq?", "limit_freq"}, {"Pitch Mode", "pitch_mode"}, {"PitchMod Accuracy", "pitch_mod_accuracy"},
         {"Sync Accuracy", "sync_accuracy"}, {"HOLD: On/Off", "hold"}, {"Active", "active"}},
        cvUri, {"Pitch", "Phase/Width/Depth +/-10", "Sync"}};
}

// Why each pin is what it is:
// - Signals that a patch wires from another module (the mixer's and filter's inputs, the panner's input, every
//   output) are audio ports.
// - Controls a user sets and automates (mix, pan, volume, cutoff, resonance, pitch, the phase input, the frequency
//   limit) are control ports, in volts. Hosts deliver them once per run, so they act as static values, which is
//   what the modules' static branches are for. The oscillator's Sync is a control port too: a step from zero or
//   below to above zero restarts the phase, as a static sync change does.
inline constexpr PluginEntry kPlugins[] = {
    {"x_mix", "urn:vx-modules:x_mix", "MixerPlugin",
     {{"Signal_A", Role::Audio, 0, 0}, {"Signal_B", Role::Audio, 0, 0}, {"Mix +/-5", Role::Control, -5, 5},
      {"Out", Role::Audio, 0, 0}},
     {{"Signal_A", "signal_a"}, {"Signal_B", "signal_b"}, {"Mix +/-5", "mix"}, {"Out", "out"}, {"Mix Mode", "mix_mode"},
      {"Active", "active"}},
     "urn:vx-modules:x_mix#cv", {"Mix +/-5"}},
    {"panner", "urn:vx-modules:panner", "SpatialPlugin",
     {{"Audio_In", Role::Audio, 0, 0}, {"Volume", Role::Control, -10, 10}, {"Pan +/-5", Role::Control, -5, 5},
      {"Left", Role::Audio, 0, 0}, {"Right", Role::Audio, 0, 0}},
     {{"Audio_In", "in"}, {"Volume", "volume"}, {"Pan +/-5", "pan"}, {"Left", "left"}, {"Right", "right"},
      {"Pan_Mode", "pan_mode"}, {"Volume Mode", "volume_mode"}},
     "urn:vx-modules:panner#cv", {"Pan +/-5", "Volume"}},
    {"svar_filter_cascade", "urn:vx-modules:svar_filter_cascade", "FilterPlugin",
     {{"Audio_in", Role::Audio, 0, 0}, {"Cutoff (0-10v coeff)", Role::Control, 0, 10},
      {"Res 0-10v", Role::Control, 0, 10}, {"Out", Role::Audio, 0, 0}},
     {{"Audio_in", "in"}, {"Cutoff (0-10v coeff)", "cutoff"}, {"Res 0-10v", "resonance"}, {"Out", "out"},
      {"Filter Choice", "response"}, {"Cascade", "stages"}, {"Active", "active"}, {"Res Balancing", "res_balancing"}},
     "urn:vx-modules:svar_filter_cascade#cv", {"Cutoff (0-10v coeff)", "Res 0-10v"}},
    oscillatorEntry("audio_osc_a", "urn:vx-modules:audio_osc_a", "urn:vx-modules:audio_osc_a#cv"),
    oscillatorEntry("audio_osc_a_hq", "urn:vx-modules:audio_osc_a_hq", "urn:vx-modules:audio_osc_a_hq#cv"),
};
inline constexpr int kPluginCount = sizeof(kPlugins) / sizeof(kPlugins[0]);

// Each plug-in comes twice: as it is (modulation inputs are control ports, which every host connects) and, for
// modular hosts (Ingen, Carla's patchbay, sidechains), as URI#cv with those inputs as CV ports that stream sample
// values (volts / 10) sample by sample, so one plug-in can sync or modulate another.
struct PluginVariant {
    const PluginEntry* entry;
    bool cv;
    constexpr const char* uri() const { return cv ? entry->cvUri : entry->uri; }
};
inline constexpr PluginVariant kVariants[] = {
    {&kPlugins[0], false}, {&kPlugins[1], false}, {&kPlugins[2], false}, {&kPlugins[3], false}, {&kPlugins[4], false},
    {&kPlugins[0], true},  {&kPlugins[1], true},  {&kPlugins[2], true},  {&kPlugins[3], true},  {&kPlugins[4], true},
};
inline constexpr int kVariantCount = sizeof(kVariants) / sizeof(kVariants[0]);

inline bool isCvInput(const PluginVariant& variant, const char* pin) {
    if (!variant.cv) return false;
    for (const char* input : variant.entry->cvInputs)
        if (input && std::strcmp(input, pin) == 0) return true;
    return false;
}

inline const char* symbolOf(const PluginEntry& plugin, const char* pin) {
    for (const PortSymbol& s : plugin.symbols)
        if (s.pin && std::strcmp(s.pin, pin) == 0) return s.symbol;
    return nullptr;
}

// The "Active" list: the host's bypass switch (lv2:enabled) drives it, and it defaults to ON in the Turtle so that
// a plug-in sounds when a DAW inserts it; the modules' own default (OFF, right for a modular host) is unchanged.
inline bool isEnablePin(const char* pin) { return std::strcmp(pin, "Active") == 0; }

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
