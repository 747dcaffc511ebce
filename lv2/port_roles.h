// How the bridge presents each module to an LV2 host, in two faces. In volts (kPlugins, the URIs of the first
// releases): list pins are integer control ports with one scale point per item; float pins are either audio (a
// signal: it streams, port data is copied sample by sample) or control (a setting in volts, moved from the run
// that sees the change). The musician's (kMusicianPlugins): the controls a DAW user expects, each mapped to a pin.
// plugin_ports.h turns both into the port lists the bridge drives and the Turtle generator writes.
#pragma once

#include <cstring>
#include <string_view>

#include "pin_table.h"

namespace vx::lv2 {

using Role = shell::PortRole;

// A deliverable as vx_add_module recorded it (lv2_plugins.h is generated from those records): its URI, the lv2
// class hosts list it under, and its pin table, whose port column says how each pin is presented.
struct PluginEntry {
    const char* deliverable;
    const char* uri;
    const char* pluginClass;
    const shell::PinSpec* pins;
    int pinCount;
    const char* cvUri; // the variant whose modulation inputs (the pins marked cv) are CV ports, or null
};

// The bridge's own control after the module's pins: how long a control change takes as a linear stream into a
// float pin, in milliseconds (0: a static change at the first sample of the run, exactly as in vxhost).
inline constexpr const char* kSmoothingSymbol = "smoothing_ms";
inline constexpr float kDefaultSmoothingMs = 10.0f;

// How a musician's control becomes a pin's volts.
enum class Mapping {
    Volts,    // the value is volts
    Linear,   // volts = value * scale + offset (percent, a toggle to a gate)
    CutoffHz, // the filter's coefficient at the running rate: volts = 10 * 2 sin(pi Hz / rate), at most 10 V
    Note,     // a MIDI note on the oscillator's 1 V/octave scale: 5 V is A4 (note 69, 440 Hz)
    Decibels, // the panner's linear volume: volts = 10 * 10^(dB / 20); the minimum or below is silence
};

// A list item a musician's plug-in offers, with the label it shows.
struct MusicianItem {
    const char* text; // the module's item text
    const char* label;
};

struct MusicianPort {
    const char* pin;
    const char* symbol;
    const char* name;
    Mapping mapping = Mapping::Volts;
    double scale = 1.0, offset = 0.0;
    double minimum = 0.0, maximum = 0.0, defaultValue = 0.0; // for lists: the default's position among the items
    const char* unit = nullptr;
    bool logarithmic = false;
    bool toggled = false; // an OFF,ON list, or a control that is 0 or 1
    const char* comment = nullptr;
    MusicianItem items[11] = {}; // a list's offered items in order; none: the integer list of the numbers it shows
    const char* group = nullptr;
    const char* role = nullptr; // the port's role in its group (pg:left ...)
};

// The plug-ins as a musician meets them in a DAW: names, units and scales of the trade, only the items that do
// something, the bridge's output guard on. Their pins not listed keep the module's defaults (the oscillator's
// Pitch Mode Oct and accuracies High, the panner's Volume Mode Linear).
struct MusicianEntry {
    const char* deliverable;
    const char* uri;
    const char* name;
    const char* pluginClass;
    const char* comment;
    MusicianPort ports[16];
};

inline constexpr const char* kActiveComment = "The module's own switch: off is silence. The host's bypass passes the "
                                              "input instead.";

constexpr MusicianEntry musicianOscillator(const char* deliverable, const char* uri, const char* name, const char* comment) {
    constexpr MusicianItem waveforms[11] = {{"Sine", "Sine"}, {"Saw", "Saw"}, {"Ramp", "Ramp"}, {"Soft Ramp", "Soft ramp"},
                                            {"Peak Ramp", "Peak ramp"}, {"Square", "Square"}, {"Triangle", "Triangle"},
                                            {"Peak", "Peak"}, {"Octava", "Octava"}, {"Cluster1", "Cluster 1"},
                                            {"Cluster2", "Cluster 2"}};
    MusicianEntry e{deliverable, uri, name, "OscillatorPlugin", comment, {}};
    e.ports[0] = {.pin = "Wave.Out", .symbol = "out", .name = "Out"};
    e.ports[1] = {.pin = "Pitch", .symbol = "pitch", .name = "Pitch", .mapping = Mapping::Note, .minimum = 0,
                  .maximum = 127, .defaultValue = 69, .unit = "midiNote",
                  .comment = "The note it plays: 69 is A4 (440 Hz), 60 is middle C; fractions tune between notes"};
    e.ports[2] = {.pin = "Waveform A", .symbol = "waveform_a", .name = "Waveform A", .comment = "The main waveform"};
    e.ports[3] = {.pin = "Waveform B", .symbol = "waveform_b", .name = "Waveform B",
                  .comment = "The second waveform, heard in the dual and width modes"};
    for (int k = 0; k < 11; ++k) e.ports[2].items[k] = e.ports[3].items[k] = waveforms[k];
    e.ports[4] = {.pin = "Wave Mode", .symbol = "wave_mode", .name = "Mode", .comment = "How the two waveforms combine",
                  .items = {{"Single", "Single (A)"}, {"Dual+", "A + B"}, {"Dual-", "A - B"}, {"Dual Width+", "Width, A + B"},
                            {"Dual Width-", "Width, A - B"}, {"PhaseDist A", "Phase distortion"}}};
    e.ports[5] = {.pin = "Phase/Width/Depth +/-10", .symbol = "shape", .name = "Shape", .mapping = Mapping::Linear,
                  .scale = 0.1, .minimum = -100, .maximum = 100, .unit = "pc",
                  .comment = "Phase offset (Single, A + B, A - B), pulse width (Width) or depth (Phase distortion)"};
    e.ports[6] = {.pin = "Harmonics A", .symbol = "harmonics_a", .name = "Harmonics A", .minimum = 1, .maximum = 256,
                  .defaultValue = 256, .comment = "How many partials Waveform A keeps: fewer is darker"};
    e.ports[7] = {.pin = "Harmonics B", .symbol = "harmonics_b", .name = "Harmonics B", .minimum = 1, .maximum = 256,
                  .defaultValue = 256, .comment = "How many partials Waveform B keeps"};
    e.ports[8] = {.pin = "Limit Freq?", .symbol = "limit", .name = "Harmonic limit", .defaultValue = 1, .toggled = true,
                  .comment = "Drop the partials above the ceiling"};
    e.ports[9] = {.pin = "Freq Limit (Hz)", .symbol = "ceiling", .name = "Ceiling", .minimum = 100, .maximum = 22050,
                  .defaultValue = 20000, .unit = "hz", .logarithmic = true,
                  .comment = "The highest partial kept when the harmonic limit is on"};
    e.ports[10] = {.pin = "Sync", .symbol = "sync", .name = "Sync", .mapping = Mapping::Linear, .scale = 5.0,
                   .toggled = true, .comment = "Switching it on restarts the waveform"};
    e.ports[11] = {.pin = "HOLD: On/Off", .symbol = "hold", .name = "Hold", .toggled = true,
                   .comment = "Freeze the output at its last sample"};
    e.ports[12] = {.pin = "Active", .symbol = "active", .name = "Active", .defaultValue = 1, .toggled = true,
                   .comment = kActiveComment};
    return e;
}

inline constexpr MusicianEntry kMusicianPlugins[] = {
    {"x_mix", "urn:vx-modules:mixer", "VX Mixer", "MixerPlugin", "Cross-fades between two signals, A and B",
     {{.pin = "Signal_A", .symbol = "a", .name = "A"},
      {.pin = "Signal_B", .symbol = "b", .name = "B"},
      {.pin = "Out", .symbol = "out", .name = "Out"},
      {.pin = "Mix +/-5", .symbol = "mix", .name = "Mix", .mapping = Mapping::Linear, .scale = 0.1, .offset = -5.0,
       .minimum = 0, .maximum = 100, .defaultValue = 50, .unit = "pc", .comment = "0 %: A alone; 100 %: B alone"},
      {.pin = "Mix Mode", .symbol = "law", .name = "Law", .comment = "The curve of the cross-fade",
       .items = {{"Balanced", "Linear"}, {"Analogue", "Analogue (louder centre)"}, {"Peak1", "Peak, linear"},
                 {"Peak2", "Peak, squared"}, {"Peak3", "Peak, soft"}}},
      {.pin = "Active", .symbol = "active", .name = "Active", .defaultValue = 1, .toggled = true,
       .comment = kActiveComment}}},
    {"panner", "urn:vx-modules:pan", "VX Pan", "SpatialPlugin", "Places a mono signal between left and right",
     {{.pin = "Audio_In", .symbol = "in", .name = "In"},
      {.pin = "Left", .symbol = "left", .name = "Left", .group = "out", .role = "left"},
      {.pin = "Right", .symbol = "right", .name = "Right", .group = "out", .role = "right"},
      {.pin = "Volume", .symbol = "volume", .name = "Volume", .mapping = Mapping::Decibels, .minimum = -70,
       .maximum = 6, .defaultValue = 0, .unit = "db", .comment = "The level; -70 dB is silence"},
      {.pin = "Pan +/-5", .symbol = "pan", .name = "Pan", .mapping = Mapping::Linear, .scale = 0.05, .minimum = -100,
       .maximum = 100, .unit = "pc", .comment = "-100 %: left; 0: centre; +100 %: right"},
      {.pin = "Pan_Mode", .symbol = "law", .name = "Law", .comment = "The pan law: how loud the centre is",
       .items = {{"Balanced", "Linear (-6 dB centre)"}, {"Analogue", "Analogue (-2.5 dB centre)"},
                 {"Peak1", "Peak, linear (0 dB centre)"}, {"Peak2", "Peak, squared"}, {"Peak3", "Peak, soft"}}}}},
    {"svar_filter_cascade", "urn:vx-modules:filter", "VX Filter", "FilterPlugin",
     "A state-variable filter of 1 to 8 stages in series",
     {{.pin = "Audio_in", .symbol = "in", .name = "In"},
      {.pin = "Out", .symbol = "out", .name = "Out"},
      {.pin = "Cutoff (0-10v coeff)", .symbol = "cutoff", .name = "Cutoff", .mapping = Mapping::CutoffHz, .minimum = 20,
       .maximum = 16000, .defaultValue = 1000, .unit = "hz", .logarithmic = true,
       .comment = "Where the filter acts; it goes up to a sixth of the sample rate (8 kHz at 48 kHz) and holds there"},
      {.pin = "Res 0-10v", .symbol = "resonance", .name = "Resonance", .mapping = Mapping::Linear, .scale = 0.1,
       .minimum = 0, .maximum = 100, .unit = "pc", .comment = "The peak at the cutoff; 100 % rings"},
      {.pin = "Filter Choice", .symbol = "response", .name = "Response", .comment = "Which band the filter passes",
       .items = {{"Lpf", "Low-pass"}, {"Hpf", "High-pass"}, {"Bpf", "Band-pass"}, {"Notch", "Notch"},
                 {"Peak A", "Peak A (input + band)"}, {"Peak B", "Peak B (low - high)"}}},
      {.pin = "Cascade", .symbol = "stages", .name = "Stages", .minimum = 1, .maximum = 8, .defaultValue = 2,
       .comment = "Stages in series: more is steeper (12 dB per octave each)"},
      {.pin = "Res Balancing", .symbol = "balancing", .name = "Balancing",
       .comment = "Auto tames the resonance of many stages; Manual can get very loud",
       .items = {{"Auto", "Auto"}, {"Manual", "Manual"}}},
      {.pin = "Active", .symbol = "active", .name = "Active", .defaultValue = 1, .toggled = true,
       .comment = kActiveComment}}},
    musicianOscillator("audio_osc_a", "urn:vx-modules:oscillator", "VX Oscillator",
                       "An additive oscillator: eleven waveforms, two at once"),
    musicianOscillator("audio_osc_a_hq", "urn:vx-modules:oscillator_hq", "VX Oscillator HQ",
                       "The additive oscillator with alias-free sync and more partials at low rates"),
};

// Each plug-in comes three times: the musician's (kMusicianPlugins), and the module as it is, in volts ("(volts)",
// under the URIs of the first releases, so that saved sessions load): with its modulation inputs as control ports,
// which every host connects, and, for modular hosts (Ingen, Carla's patchbay, sidechains), as URI#cv with those
// inputs as CV ports that stream sample values (volts / 10) sample by sample, added to a control of their own, so
// one plug-in can sync or modulate another.
struct PluginVariant {
    const PluginEntry* entry;
    bool cv;
    const MusicianEntry* musician = nullptr;
    constexpr const char* uri() const { return musician ? musician->uri : cv ? entry->cvUri : entry->uri; }
};

// The musician's face of a shipped deliverable, for the generated kVariants: a shipped plug-in without one fails
// to compile.
consteval const MusicianEntry* musicianOf(const char* deliverable) {
    for (const MusicianEntry& e : kMusicianPlugins)
        if (std::string_view(e.deliverable) == deliverable) return &e;
    throw "a shipped plug-in needs its musician's face in kMusicianPlugins";
}

} // namespace vx::lv2

#include "lv2_plugins.h" // kPlugins and kVariants: each plug-in as it is, then each as URI#cv, then the musician's

namespace vx::lv2 {

inline constexpr int kPluginCount = sizeof(kPlugins) / sizeof(kPlugins[0]);
inline constexpr int kVariantCount = sizeof(kVariants) / sizeof(kVariants[0]);

// The row of the pin named `pin`, or null.
inline const shell::PinSpec* pinSpecOf(const PluginEntry& plugin, const char* pin) {
    for (int i = 0; i < plugin.pinCount; ++i)
        if (std::strcmp(plugin.pins[i].name, pin) == 0) return &plugin.pins[i];
    return nullptr;
}

inline bool isCvInput(const PluginVariant& variant, const char* pin) {
    const shell::PinSpec* row = pinSpecOf(*variant.entry, pin);
    return variant.cv && row && row->port.cv;
}

inline const char* symbolOf(const PluginEntry& plugin, const char* pin) {
    const shell::PinSpec* row = pinSpecOf(plugin, pin);
    return row ? row->port.symbol : nullptr;
}

// The "Active" list: it defaults to ON in the Turtle so that a plug-in sounds when a DAW inserts it; the modules'
// own default (OFF, right for a modular host) is unchanged. The host's bypass is the bridge's own port.
inline bool isEnablePin(const char* pin) { return std::strcmp(pin, "Active") == 0; }

// The port column of a float pin, or null where the table has none.
inline const shell::PortSpec* roleOf(const PluginEntry& plugin, const char* pin) {
    const shell::PinSpec* row = pinSpecOf(plugin, pin);
    return row && row->datatype != DT_LIST && row->port.symbol ? &row->port : nullptr;
}

// An audio port: every float output, and the float inputs the pin table marks as signals. Lists and all other
// float inputs are control ports.
inline bool isAudioPort(const PluginEntry& plugin, const char* pin, bool isInput, bool isList) {
    if (isList) return false;
    if (!isInput) return true;
    const shell::PortSpec* role = roleOf(plugin, pin);
    return role && role->role == Role::Audio;
}

} // namespace vx::lv2
