// What VX Voice's controls make of the voice patch, written into its JSON: the preset bank's patch files are the
// voice patch with their controls applied this way, and the plug-in sets the same numbers on the running section
// (voice_plugin.cpp), so a preset renders from the command line exactly as the instrument plays it.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include "voice_plugin.h"

namespace vx::lv2 {

// Turns any input into a value the port can hold: NaN and infinities become the default, and the
// clamp comes before the rounding, so whole-number ports stay in range as long as their bounds are
// whole.
double clampedControl(const VoicePortSpec& port, double value) {
    if (!std::isfinite(value)) value = port.defaultValue;
    value = std::clamp(value, static_cast<double>(port.minimum), static_cast<double>(port.maximum));
    const bool whole = port.kind == VoicePortKind::Enumeration || port.kind == VoicePortKind::Toggle ||
                       port.kind == VoicePortKind::Integer;
    // Halves round away from zero, so a toggle at 0.5 becomes 1.
    return whole ? std::round(value) : value;
}

// Clamps again, so callers may pass a raw or an already clamped value. `rate` matters only to the
// cutoff scale.
double controlVolts(const VoicePortSpec& port, double value, double rate) {
    const double x = clampedControl(port, value);
    switch (port.scale) {
    // The cap at a sixth of the rate holds the sine at 0.5 or below, so the result tops out at 10
    // V: at 48000 Hz, every cutoff from 8000 Hz up gives 10 V.
    case VoiceScale::CutoffHz: return 20.0 * std::sin(std::numbers::pi * std::min(x, rate / 6.0) / rate);
    // 0 dB gives 10 V, -20 dB gives 1 V.
    case VoiceScale::Decibels: return 10.0 * std::pow(10.0, x / 20.0);
    // One volt per octave: 13.75 Hz gives 0 V, 27.5 Hz gives 1 V. The port's minimum must be above
    // 0 for the logarithm to be finite.
    case VoiceScale::LfoHz: return std::log2(x / 13.75);
    case VoiceScale::Linear: break;
    }
    return x * port.factor + port.offset;
}

namespace {

using nlohmann::json;

// The entry of `list` (an array of objects) whose "pin" is `pin`.
json& entryOn(json& list, const char* pin, const char* what) {
    // Returns a reference into the patch, so callers' assignments edit it in place; with duplicate
    // pins the first wins.
    for (json& entry : list)
        if (entry.value("pin", "") == pin) return entry;
    throw std::runtime_error(std::string("the voice patch has no ") + what + " on \"" + pin + "\"");
}

// The gate envelope sits outside the "envelopes" list, so it is tried first.
json& envelopeOn(json& midi, const char* pin) {
    if (midi.contains("gate") && midi["gate"].value("pin", "") == pin) return midi["gate"];
    return entryOn(midi["envelopes"], pin, "envelope");
}

} // namespace

// `values` holds kVoicePortCount numbers in kVoicePorts order; null sets every driven control to
// its default. A throw leaves the changes of earlier ports in `patch`.
void applyControls(json& patch, const double* values) {
    json& midi = patch.at("midi");
    const double rate = patch.value("sample_rate", 44100.0);
    for (std::size_t p = 0; p < kVoicePortCount; ++p) {
        const VoicePortSpec& port = kVoicePorts[p];
        const double x = clampedControl(port, values ? values[p] : NAN);
        switch (port.drive) {
        case VoiceDrive::None: break;
        case VoiceDrive::Setting:
            // Checked first because operator[] would silently add a missing key.
            if (!midi.at("on_note").contains(port.pin))
                throw std::runtime_error(std::string("the voice patch has no on_note setting of \"") + port.pin + "\"");
            // The offset is subtracted here, though controlVolts adds it: with an offset of 1,
            // control value 3 stores 2.
            midi["on_note"][port.pin] = std::lround(x - port.offset);
            break;
        case VoiceDrive::Controller:
            // One control may drive two controllers; a null pin is skipped.
            for (const char* pin : {port.pin, port.pin2})
                if (pin) entryOn(midi.at("cc"), pin, "controller")["initial"] = controlVolts(port, x, rate);
            break;
        case VoiceDrive::Attack: envelopeOn(midi, port.pin)["attack_ms"] = x; break;
        case VoiceDrive::Decay: envelopeOn(midi, port.pin)["decay_ms"] = x; break;
        case VoiceDrive::Release: envelopeOn(midi, port.pin)["release_ms"] = x; break;
        case VoiceDrive::Sustain: envelopeOn(midi, port.pin)["sustain"] = x / 100.0; break;
        case VoiceDrive::Level: envelopeOn(midi, port.pin)["volts"] = x * port.factor; break;
        case VoiceDrive::Shape:
            for (const char* pin : {port.pin, port.pin2})
                if (pin) envelopeOn(midi, pin)["shape"] = x >= 0.5 ? "exponential" : "linear";
            break;
        case VoiceDrive::KeyTracking: entryOn(midi.at("cc"), port.pin, "controller")["key_volts_per_octave"] = x * port.factor; break;
        case VoiceDrive::VelocityTracking: entryOn(midi.at("cc"), port.pin, "controller")["velocity_volts"] = x * port.factor; break;
        case VoiceDrive::Glide: midi["glide_ms"] = x; break;
        case VoiceDrive::Bend: midi["bend_semitones"] = x; break;
        }
    }
}

} // namespace vx::lv2
