// VX Voice: the bundle's instrument (see voice_plugin.cpp), and its ports as the Turtle generator writes them.
#pragma once

#include <lv2/core/lv2.h>

namespace vx::lv2 {

inline constexpr const char* kVoiceUri = "urn:vx-modules:voice";

enum class VoicePortKind { MidiIn, AudioOut, Enumeration, Integer, Control };

struct VoicePortSpec {
    const char* symbol;
    const char* name;
    VoicePortKind kind;
    const char* listPin; // Enumeration: the oscillator pin whose items it lists
    float minimum, maximum, defaultValue;
    const char* unit;    // an lv2 units: name, or null
};

// In index order; the defaults are vx_voice.json's.
inline constexpr VoicePortSpec kVoicePorts[] = {
    {"midi_in", "MIDI in", VoicePortKind::MidiIn, nullptr, 0, 0, 0, nullptr},
    {"out_left", "Left", VoicePortKind::AudioOut, nullptr, 0, 0, 0, nullptr},
    {"out_right", "Right", VoicePortKind::AudioOut, nullptr, 0, 0, 0, nullptr},
    {"waveform_a", "Waveform A", VoicePortKind::Enumeration, "Waveform A", 0, 10, 1, nullptr},
    {"waveform_b", "Waveform B", VoicePortKind::Enumeration, "Waveform B", 0, 10, 5, nullptr},
    {"wave_mode", "Wave Mode", VoicePortKind::Enumeration, "Wave Mode", 0, 7, 0, nullptr},
    {"cutoff", "Cutoff (0-10 V)", VoicePortKind::Control, nullptr, 0, 10, 3, nullptr},
    {"resonance", "Resonance (0-10 V)", VoicePortKind::Control, nullptr, 0, 10, 3, nullptr},
    {"stages", "Filter stages", VoicePortKind::Integer, nullptr, 1, 8, 2, nullptr},
    {"attack_ms", "Attack", VoicePortKind::Control, nullptr, 0, 2000, 5, "ms"},
    {"release_ms", "Release", VoicePortKind::Control, nullptr, 0, 5000, 300, "ms"},
};

const LV2_Descriptor* voiceDescriptor();

} // namespace vx::lv2
