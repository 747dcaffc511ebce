// How the bridge presents each module's pins to an LV2 host. List pins are integer control ports with one scale
// point per item. Float pins are either audio (a signal: it streams, port data is copied sample by sample) or
// control (a setting in volts: a change is told to the module at the first sample of the run that sees it).
#pragma once

#include <cstring>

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

// Each plug-in comes twice: as it is (modulation inputs are control ports, which every host connects) and, for
// modular hosts (Ingen, Carla's patchbay, sidechains), as URI#cv with those inputs as CV ports that stream sample
// values (volts / 10) sample by sample, so one plug-in can sync or modulate another.
struct PluginVariant {
    const PluginEntry* entry;
    bool cv;
    constexpr const char* uri() const { return cv ? entry->cvUri : entry->uri; }
};

} // namespace vx::lv2

#include "lv2_plugins.h" // kPlugins and kVariants: each plug-in as it is, then each as URI#cv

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
    const shell::PinSpec* spec = pinSpecOf(*variant.entry, pin);
    return variant.cv && spec && spec->port.cv;
}

inline const char* symbolOf(const PluginEntry& plugin, const char* pin) {
    const shell::PinSpec* spec = pinSpecOf(plugin, pin);
    return spec ? spec->port.symbol : nullptr;
}

// The "Active" list: the host's bypass switch (lv2:enabled) drives it, and it defaults to ON in the Turtle so that
// a plug-in sounds when a DAW inserts it; the modules' own default (OFF, right for a modular host) is unchanged.
inline bool isEnablePin(const char* pin) { return std::strcmp(pin, "Active") == 0; }

// The port column of a float pin, or null where the table has none.
inline const shell::PortSpec* roleOf(const PluginEntry& plugin, const char* pin) {
    const shell::PinSpec* spec = pinSpecOf(plugin, pin);
    return spec && spec->datatype != DT_LIST && spec->port.symbol ? &spec->port : nullptr;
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
