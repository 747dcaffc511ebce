// VX Voice: the bundle's instrument (see voice_plugin.cpp), its ports as the Turtle generator writes them, and what
// each control drives in the voice patch (vx_voice.json), by pin name.
#pragma once

#include <lv2/core/lv2.h>

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace vx::lv2 {

inline constexpr const char* kVoiceUri = "urn:vx-modules:voice";

// LatencyOut: the output control port that reports the frames the FIFO delays the notes by (voice_plugin.cpp).
// Threads: the integer control of how many threads run the voices (voice_plugin.cpp); it drives nothing in the
// patch, and presets leave it as it is.
enum class VoicePortKind { MidiIn, AudioOut, Enumeration, Toggle, Integer, Control, LatencyOut, Threads };

// The Threads control's top: the voice patch's sixteen voices, two a thread.
inline constexpr int kMostVoiceThreads = 8;

// What a control sets in the patch's "midi" section (each found by `pin` when the plug-in is instantiated):
//   Setting      the on_note setting of `pin` to the list value (port value - offset), sounding notes at once
//   Controller   the controller(s) on `pin` (and `pin2`) to the control's volts (see controlVolts), smoothed
//   Attack, Decay, Release   the envelope on `pin`: that segment's length in ms, from its next segment on
//   Sustain      the envelope on `pin`: the sustain level, port value / 100, from its next decay on
//   Level        the envelope on `pin`: its peak volts, port value * factor, from the next note on
//   Shape        the envelopes on `pin` and `pin2`: linear (0) or exponential (1), from their next segment on
//   KeyTracking, VelocityTracking   the controller on `pin`: volts per octave / at velocity 127, port value *
//                factor, from the next note on
//   Glide        the glide in ms, from the next note on;  Bend  the bend range in semitones, from the next bend on
enum class VoiceDrive { None, Setting, Controller, Attack, Decay, Release, Sustain, Level, Shape, KeyTracking, VelocityTracking, Glide, Bend };

// How a Controller's port value x becomes volts (rate: the sample rate):
//   Linear     x * factor + offset
//   CutoffHz   20 sin(pi min(x, rate / 6) / rate): the filter's coefficient volts for a cutoff of x Hz
//   Decibels   10 * 10^(x / 20): a panner's volume for a gain of x dB
//   LfoHz      log2(x / 13.75): the oscillator's pitch volts for x Hz
enum class VoiceScale { Linear, CutoffHz, Decibels, LfoHz };

struct VoicePortSpec {
    const char* symbol;
    const char* name;
    VoicePortKind kind;
    float minimum, maximum, defaultValue;
    const char* unit; // an lv2 units: name, or null
    bool logarithmic;
    VoiceDrive drive;
    const char* pin;        // see VoiceDrive
    const char* pin2;       // a second controller or envelope, or null
    const char* listModule; // Enumeration: the deliverable whose pin (the part of `pin` after ':') lists the items
    VoiceScale scale;
    double factor, offset;
};

using K = VoicePortKind;
using D = VoiceDrive;
using S = VoiceScale;

// In index order; vx_voice.json holds what the defaults give (vx_voice_presets writes it).
inline constexpr VoicePortSpec kVoicePorts[] = {
    {"midi_in", "MIDI in", K::MidiIn, 0, 0, 0, nullptr, false, D::None, nullptr, nullptr, nullptr, S::Linear, 0, 0},
    {"out_left", "Left", K::AudioOut, 0, 0, 0, nullptr, false, D::None, nullptr, nullptr, nullptr, S::Linear, 0, 0},
    {"out_right", "Right", K::AudioOut, 0, 0, 0, nullptr, false, D::None, nullptr, nullptr, nullptr, S::Linear, 0, 0},
    {"osc1_wave", "Osc 1 Waveform", K::Enumeration, 0, 10, 1, nullptr, false, D::Setting, "oscA:Waveform A", nullptr, "audio_osc_a", S::Linear, 1, 0},
    {"osc1_wave2", "Osc 1 Second Waveform", K::Enumeration, 0, 10, 5, nullptr, false, D::Setting, "oscA:Waveform B", nullptr, "audio_osc_a", S::Linear, 1, 0},
    {"osc1_mode", "Osc 1 Wave Mode", K::Enumeration, 0, 7, 0, nullptr, false, D::Setting, "oscA:Wave Mode", nullptr, "audio_osc_a", S::Linear, 1, 0},
    {"osc1_octave", "Osc 1 Octave", K::Integer, -3, 3, 0, nullptr, false, D::Controller, "tuneA:Signal_A", nullptr, nullptr, S::Linear, 1, 0},
    {"osc2_wave", "Osc 2 Waveform", K::Enumeration, 0, 10, 1, nullptr, false, D::Setting, "oscB:Waveform A", nullptr, "audio_osc_a", S::Linear, 1, 0},
    {"osc2_octave", "Osc 2 Octave", K::Integer, -3, 3, 0, nullptr, false, D::Controller, "tuneB:Signal_A", nullptr, nullptr, S::Linear, 1, 0},
    {"osc2_detune", "Osc 2 Detune", K::Control, -100, 100, 7, "cent", false, D::Controller, "tuneB:Signal_B", nullptr, nullptr, S::Linear, 1.0 / 1200.0, 0},
    {"osc_mix", "Osc Mix (1 - 2)", K::Control, -100, 100, 0, "pc", false, D::Controller, "mix:Mix +/-5", nullptr, nullptr, S::Linear, 0.05, 0},
    {"osc2_sync", "Osc 2 Hard Sync", K::Toggle, 0, 1, 0, nullptr, false, D::Controller, "sync:Signal_A", nullptr, nullptr, S::Linear, -10, 10},
    {"filter_type", "Filter Response", K::Enumeration, 0, 7, 0, nullptr, false, D::Setting, "filter:Filter Choice", nullptr, "svar_filter_cascade", S::Linear, 1, 0},
    {"filter_stages", "Filter Stages", K::Integer, 1, 8, 2, nullptr, false, D::Setting, "filter:Cascade", nullptr, nullptr, S::Linear, 1, 1},
    {"cutoff", "Cutoff", K::Control, 20, 7000, 2000, "hz", true, D::Controller, "fmod:Signal_A", nullptr, nullptr, S::CutoffHz, 1, 0},
    {"resonance", "Resonance", K::Control, 0, 100, 20, "pc", false, D::Controller, "filter:Res 0-10v", nullptr, nullptr, S::Linear, 0.1, 0},
    {"filter_env", "Filter Envelope Amount", K::Control, -100, 100, 30, "pc", false, D::Level, "fmod:Signal_B", nullptr, nullptr, S::Linear, 0.05, 0},
    {"key_track", "Filter Key Tracking", K::Control, 0, 100, 50, "pc", false, D::KeyTracking, "fmod:Signal_A", nullptr, nullptr, S::Linear, 0.01, 0},
    {"filter_velocity", "Filter Velocity", K::Control, 0, 100, 20, "pc", false, D::VelocityTracking, "fmod:Signal_A", nullptr, nullptr, S::Linear, 0.05, 0},
    {"amp_attack", "Amp Attack", K::Control, 0, 5000, 5, "ms", false, D::Attack, "amp:Volume", nullptr, nullptr, S::Linear, 1, 0},
    {"amp_decay", "Amp Decay", K::Control, 0, 5000, 300, "ms", false, D::Decay, "amp:Volume", nullptr, nullptr, S::Linear, 1, 0},
    {"amp_sustain", "Amp Sustain", K::Control, 0, 100, 80, "pc", false, D::Sustain, "amp:Volume", nullptr, nullptr, S::Linear, 1, 0},
    {"amp_release", "Amp Release", K::Control, 0, 10000, 300, "ms", false, D::Release, "amp:Volume", nullptr, nullptr, S::Linear, 1, 0},
    {"filter_attack", "Filter Attack", K::Control, 0, 5000, 5, "ms", false, D::Attack, "fmod:Signal_B", nullptr, nullptr, S::Linear, 1, 0},
    {"filter_decay", "Filter Decay", K::Control, 0, 5000, 400, "ms", false, D::Decay, "fmod:Signal_B", nullptr, nullptr, S::Linear, 1, 0},
    {"filter_sustain", "Filter Sustain", K::Control, 0, 100, 30, "pc", false, D::Sustain, "fmod:Signal_B", nullptr, nullptr, S::Linear, 1, 0},
    {"filter_release", "Filter Release", K::Control, 0, 10000, 300, "ms", false, D::Release, "fmod:Signal_B", nullptr, nullptr, S::Linear, 1, 0},
    {"env_shape", "Exponential Envelopes", K::Toggle, 0, 1, 1, nullptr, false, D::Shape, "amp:Volume", "fmod:Signal_B", nullptr, S::Linear, 1, 0},
    {"glide", "Glide", K::Control, 0, 2000, 0, "ms", false, D::Glide, nullptr, nullptr, nullptr, S::Linear, 1, 0},
    {"bend_range", "Bend Range", K::Integer, 0, 24, 2, "semitone12TET", false, D::Bend, nullptr, nullptr, nullptr, S::Linear, 1, 0},
    {"vibrato_depth", "Vibrato Depth (mod wheel)", K::Control, 0, 50, 20, "cent", false, D::Controller, "vibrato:Mix +/-5", nullptr, nullptr, S::Linear, 0.2, -5},
    {"vibrato_rate", "Vibrato Rate", K::Control, 0.5, 12, 5.5, "hz", false, D::Controller, "lfo:Pitch", nullptr, nullptr, S::LfoHz, 1, 0},
    {"pan_spread", "Pan Spread (by key)", K::Control, 0, 100, 30, "pc", false, D::KeyTracking, "amp:Pan +/-5", nullptr, nullptr, S::Linear, 0.025, 0},
    {"volume", "Volume", K::Control, -60, 6, 0, "db", false, D::Controller, "left:Volume", "right:Volume", nullptr, S::Decibels, 1, 0},
    {"latency", "Latency", K::LatencyOut, 0, 63, 0, "frame", false, D::None, nullptr, nullptr, nullptr, S::Linear, 0, 0},
    // Last, so that every port before it keeps its index.
    {"threads", "Threads", K::Threads, 1, kMostVoiceThreads, 1, nullptr, false, D::None, nullptr, nullptr, nullptr, S::Linear, 0, 0},
};
inline constexpr std::size_t kVoicePortCount = std::size(kVoicePorts);
// The index of the port of `kind` (kVoicePortCount: none).
constexpr uint32_t voicePortOf(VoicePortKind kind) {
    for (uint32_t p = 0; p < kVoicePortCount; ++p)
        if (kVoicePorts[p].kind == kind) return p;
    return kVoicePortCount;
}

// A port value as the instrument takes it: within the port's range, whole for integer, list and toggle ports.
double clampedControl(const VoicePortSpec& port, double value);
// A Controller's volts for port value `value` (clamped) at `rate` Hz (see VoiceScale).
double controlVolts(const VoicePortSpec& port, double value, double rate);
// Writes what the control values `values` (one per port, by index; NaN: the default) give into `patch` (the voice
// patch's JSON), exactly as the running instrument would set them: the patch then renders what the instrument plays.
void applyControls(nlohmann::json& patch, const double* values);

const LV2_Descriptor* voiceDescriptor();

} // namespace vx::lv2
