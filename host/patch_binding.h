// A parsed patch bound to its modules: every module loaded and described, every pin setting read against the
// pin it names (volts to sample values, item texts to list values), every connection checked, and the run order
// found. This is the last place that knows the patch file's format: what leaves it is typed values and indices,
// and every error it throws names the place in the file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "instance.h"
#include "module_locator.h"
#include "patch.h"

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
};

// An input of one module that the MIDI section drives.
struct DrivenPin {
    int32_t module = 0;
    int32_t pin = 0;
};

struct BoundVoice {
    std::optional<DrivenPin> note, gate;
    std::vector<std::pair<DrivenPin, ValueChange>> onNote, onSilent; // clocks unused
};

struct BoundController {
    int number = 0;
    double lowVolts = 0.0, highVolts = 10.0, initialVolts = 0.0;
    int32_t smoothSamples = 0;
    std::vector<DrivenPin> pins; // the pin of every voice, or of the one shared module
};

// One MIDI message at a sample clock (the host's 64-bit clock).
struct MidiEvent {
    int64_t clock = 0;
    uint8_t size = 0;
    uint8_t bytes[3] = {0, 0, 0};
};

struct BoundMidi {
    int channel = 0; // 1 .. 16, or 0: every channel
    std::vector<BoundVoice> voices;
    std::vector<BoundController> controllers;
    double bendSemitones = 2.0;
    int32_t glideSamples = 0;
    int32_t stealSamples = 0; // the stolen voice's fade
    bool hasGate = false;
    int32_t attackSamples = 0, releaseSamples = 0;
    double gateVolts = 10.0;
    bool velocity = false;
    std::vector<MidiEvent> events; // written in the patch, ascending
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
