// A parsed patch bound to its modules: every module loaded and described, every pin setting read against the
// pin it names (volts to sample values, item texts to list values), every connection checked, and the run order
// found. This is the last place that knows the patch file's format: what leaves it is typed values and indices,
// and every error it throws names the place in the file.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modules/instance.h"
#include "modules/module_locator.h"
#include "patch/patch.h"

namespace vx::host {

struct RenderOverrides {
    std::optional<double> sampleRate;
    std::optional<int32_t> blockSize;
    std::optional<int64_t> length;
    // A live session: it runs until stopped (for days if need be); the patch's own length is not asked for.
    bool endless = false;
    // Test hook: the host clock of the session's first sample (default 0, or the environment's
    // VX_TEST_START_CLOCK), so that a test reaches the wrap of the modules' 31-bit clock without rendering
    // twelve hours first. The patch's clocks (at entries, resets, events, its length) count from there.
    std::optional<int64_t> startClock = std::nullopt;
};

// Driven: set while the patch runs by the MIDI section (a note's pitch, a gate, a controller, a setting).
enum class InputKind { Static, Samples, Ramp, Wav, Connected, Driven };

// A static value from a clock on: a sample value for a float pin, an item value for a list pin.
struct ValueChange {
    int32_t clock = 0;
    float sample = 0.0f;
    int16_t listValue = 0;
};

// Where a connection starts: a module (index in BoundPatch::modules) and one of its output pins.
struct OutputRef {
    int32_t module = 0;
    int32_t pin = 0;
};

struct BoundInput {
    int32_t pin = 0;
    bool isList = false;
    InputKind kind = InputKind::Static;
    std::vector<ValueChange> changes; // Static: the first at clock 0, then strictly ascending
    std::vector<float> samples;       // Samples (the last one holds after the list), Wav (silence after the file)
    double rampFrom = 0.0, rampTo = 0.0; // Ramp, in volts
    std::vector<OutputRef> sources;   // Connected: summed
};

struct BoundModule {
    std::string id;
    std::string plugin;
    std::unique_ptr<Instance> instance; // made and described, not yet given a rate or opened
    std::vector<BoundInput> inputs;     // one per input pin, in pin index order
    std::vector<int32_t> resets;        // clocks of reset requests, ascending
    int32_t voice = 0;                  // the voice (1 ..) of a voice module's copy; 0 for a shared module
};

// An input of one module that the MIDI section drives.
struct DrivenPin {
    int32_t module = 0;
    int32_t pin = 0;
};

// A setting of a voice's pin: the value (clock unused), and for float pins its volts and what the note adds.
struct BoundSetting {
    DrivenPin pin;
    ValueChange value;
    double volts = 0.0;
    NoteTracking tracking;
};

struct BoundVoice {
    std::optional<DrivenPin> note;
    std::vector<DrivenPin> envelopes; // the pin of each of BoundMidi::envelopes
    std::vector<BoundSetting> onNote, onSilent; // in the section's order, alike in every voice
};

struct BoundController {
    std::string name; // "MODULE:PIN" as the section names it
    int number = 0;   // 0 .. 127, or kAftertouchController
    double lowVolts = 0.0, highVolts = 10.0, initialVolts = 0.0;
    int32_t smoothSamples = 0;
    NoteTracking tracking;       // per voice, from its note on; only on voices' pins
    std::vector<DrivenPin> pins; // the pin of every voice, or of the one shared module
};

// A time the MIDI section (or a control standing for it) gives in milliseconds, as the samples it lasts at `rate`.
inline int32_t msToSamples(double ms, double rate) { return static_cast<int32_t>(std::llround(ms * rate / 1000.0)); }

// "gate" (first, when the section has one) and each of "envelopes", in samples.
struct BoundEnvelope {
    std::string name; // "MODULE:PIN" of the pin it drives
    int32_t attackSamples = 0, decaySamples = 0, releaseSamples = 0;
    double sustain = 1.0, volts = 10.0;
    bool velocity = false;
    EnvelopeShape shape = EnvelopeShape::Linear;
};

// One MIDI message at a sample clock (the host's 64-bit clock).
struct MidiEvent {
    int64_t clock = 0;
    uint8_t size = 0;
    uint8_t bytes[3] = {0, 0, 0};
};

// The data bytes a channel message of `status` carries: one for a program change or channel pressure, else two.
inline int channelDataBytes(uint8_t status) {
    const int kind = status & 0xF0;
    return kind == 0xC0 || kind == 0xD0 ? 1 : 2;
}

// A channel message as MIDI defines it: a status byte (0x80 or more) and data bytes below 0x80. Anything else is
// no message: masking its data bytes would play a note nobody sent.
inline bool wellFormedMessage(const uint8_t* bytes, int size) {
    if (size < 1 || bytes[0] < 0x80) return false;
    for (int i = 1; i < size; ++i)
        if (bytes[i] >= 0x80) return false;
    return true;
}

struct BoundMidi {
    int channel = 0; // 1 .. 16, or 0: every channel
    std::vector<BoundVoice> voices;
    std::vector<BoundController> controllers;
    std::vector<BoundEnvelope> envelopes;
    std::vector<std::string> onNoteNames; // "MODULE:PIN" of each on_note setting, in BoundVoice::onNote's order
    double bendSemitones = 2.0;
    int32_t glideSamples = 0;
    int32_t stealSamples = 0; // the stolen voice's fade
    std::vector<MidiEvent> events; // written in the patch, ascending

    // The index of the on_note setting, the controller or the envelope of pin `name` ("MODULE:PIN", as the
    // section writes it); throws HostError (PatchReference) naming the pin when the section has none. A host
    // that drives the section by hand (VX Voice) looks each one up once, by name: no order is a contract.
    std::size_t noteSetting(const std::string& name) const;
    std::size_t controller(const std::string& name) const;
    std::size_t envelope(const std::string& name) const;
};

struct BoundPatch {
    double sampleRate = 44100.0;
    int32_t blockSize = 1024;
    int64_t length = 0;     // samples; kEndless for a live session
    int64_t startClock = 0; // the host clock of sample 0 (RenderOverrides::startClock)
    std::vector<BoundModule> modules; // in the patch file's order
    std::vector<int32_t> runOrder;    // every module after the modules that feed it; independent ones in file order
    std::vector<std::vector<OutputRef>> outputs; // the output file's channels, each the sum of its pins
    std::optional<BoundMidi> midi;
    std::vector<std::string> warnings; // things the patch most likely did not mean, for the user's eyes
};

inline constexpr int64_t kEndless = INT64_MAX / 4; // a length no session reaches, with room to add a block

// Throws HostError naming the patch file and the place in it. A patch that gives no length takes
// overrides.length; without either it is an error.
BoundPatch bindPatch(const PatchSpec& patch, const ModuleLocator& locator, const RenderOverrides& overrides = {});

} // namespace vx::host
