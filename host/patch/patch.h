// A patch file as read: the modules, their pin settings, the connections and the outputs, each with the place
// in the file it came from. Pin names and values are checked later, against the modules' own descriptions.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vx::host {

// One value a pin holds from a clock on, as written. What it means is the pin's to say (the binding checks it): a
// number is volts to a float pin and a list value to a list pin, a text names a list item. Each keeps its JSON
// text, which the messages quote.
struct SettingNumber {
    double value = 0.0;
    bool whole = false; // written as a whole number (a list pin takes no 1.0)
    std::string written;
};
struct SettingText {
    std::string text;
    std::string written;
};
// true, false, null, an array or an object: no pin takes one.
struct SettingOther {
    std::string written;
};
using SettingValue = std::variant<SettingNumber, SettingText, SettingOther>;

// {"at": [[CLOCK, VALUE], ...]}: the clocks start at 0 and ascend strictly.
struct SettingAt {
    struct Entry {
        int32_t clock = 0;
        SettingValue value;
        std::string where; // e.g. modules[1].pins."Mix Mode".at[2]
    };
    std::vector<Entry> entries;
};
// {"samples": [...]}: sample values, each a finite float.
struct SettingSamples {
    std::vector<float> samples;
};
// {"ramp": [FROM_VOLTS, TO_VOLTS]}.
struct SettingRamp {
    double fromVolts = 0.0, toVolts = 0.0;
    std::string where; // the ramp's place, for the check of its volts
};
// {"wav": FILE, "channel": N}: one channel of an audio file, read when the length is known.
struct SettingWav {
    std::filesystem::path path; // as written when absolute, else under the patch's folder
    int channel = 0;
    std::string where; // the file's place, for a failure to read it
};

// A setting in "pins": a value from clock 0, or an object of one form.
using PinSetting = std::variant<SettingValue, SettingAt, SettingSamples, SettingRamp, SettingWav>;

struct PinSettingSpec {
    std::string pinName;
    PinSetting value;
    std::string where; // e.g. modules[1].pins."Mix Mode"
};

struct ModuleSpec {
    std::string id;
    std::string plugin;
    std::vector<PinSettingSpec> pins;
    std::vector<int32_t> resets; // sample clocks at which the host asks the instance to reset, ascending
    std::string where;
};

// "MODULE_ID:PIN NAME", split at the first colon.
struct PinRef {
    std::string moduleId;
    std::string pinName;
    std::string where;
    std::string text() const { return moduleId + ":" + pinName; }
};

struct ConnectionSpec {
    PinRef from;
    PinRef to;
};

// What a voice's note adds to a driven float pin: velocity_volts * velocity / 127 +
// key_volts_per_octave * (note - 60) / 12 (middle C adds nothing).
struct NoteTracking {
    double velocityVolts = 0.0;
    double keyVoltsPerOctave = 0.0;
    bool any() const { return velocityVolts != 0.0 || keyVoltsPerOctave != 0.0; }
};

// A setting applied by the MIDI section: a pin of a voice (or shared) module and a value, as in "pins".
struct MidiSettingSpec {
    PinRef pin;
    SettingValue value;
    NoteTracking tracking; // on_note float pins only
};

// The controller number of channel pressure (aftertouch) among the MIDI controllers 0 .. 127.
inline constexpr int kAftertouchController = 128;

struct MidiControllerSpec {
    int number = 0;     // 0 .. 127, or kAftertouchController
    PinRef pin;
    double lowVolts = 0.0, highVolts = 10.0;
    double smoothMs = 10.0;
    std::optional<double> initialVolts; // before the first message (default: lowVolts)
    NoteTracking tracking;              // added per voice, from each note on
};

// How an envelope's segments bend: a straight line, or the exponential shape of voice_controller.h.
enum class EnvelopeShape { Linear, Exponential };

// "gate" and each of "envelopes": attack to the peak, decay to sustain * peak, hold, release to 0.
struct MidiEnvelopeSpec {
    PinRef pin;
    double attackMs = 0.0, decayMs = 0.0, releaseMs = 0.0;
    double sustain = 1.0; // fraction of the peak
    double volts = 10.0;  // the peak (times velocity / 127 with velocity)
    bool velocity = false;
    EnvelopeShape shape = EnvelopeShape::Linear;
};

// An event written in the patch: a sample clock and the bytes of one MIDI message.
struct MidiEventSpec {
    int64_t clock = 0;
    std::vector<uint8_t> bytes;
    std::string where;
};

// The "midi" section: MIDI notes drive a set of voices.
struct MidiSpec {
    int voiceCount = 1;
    std::vector<std::string> voiceModules; // module ids instantiated once per voice
    std::string where;                     // "midi"
    std::optional<PinRef> note;
    double bendSemitones = 2.0;
    double glideMs = 0.0;
    double stealMs = 3.0;
    int channel = 0; // 1 .. 16; 0: every channel (omni)
    std::optional<MidiEnvelopeSpec> gate;
    std::vector<MidiEnvelopeSpec> envelopes; // more envelopes, each on its own pin
    std::vector<MidiSettingSpec> onNote, onSilent;
    std::vector<MidiControllerSpec> controllers;
    std::vector<MidiEventSpec> events;

    // How long a voice sounds on after its note ends: the longest release of its envelopes.
    double longestReleaseMs() const {
        double longest = gate ? gate->releaseMs : 0.0;
        for (const MidiEnvelopeSpec& e : envelopes) longest = longest > e.releaseMs ? longest : e.releaseMs;
        return longest;
    }
    // How long the section plays when nothing gives a length: to its last event, or to `fileEnd` (the end of a
    // MIDI file played with it) when that is later, then the longest release, then `tailSeconds`; at least 1.
    static constexpr double kTailSeconds = 1.0; // unless `vxhost render --tail` says otherwise
    int64_t untilTheLastReleaseEnds(double rate, int64_t fileEnd, double tailSeconds = kTailSeconds) const {
        int64_t last = fileEnd;
        for (const MidiEventSpec& event : events) last = std::max(last, event.clock);
        return std::max<int64_t>(1, last + std::llround(longestReleaseMs() * rate / 1000.0) + std::llround(tailSeconds * rate));
    }
};

struct PatchSpec {
    std::string file;                 // as the user named it, for messages
    std::filesystem::path baseFolder; // relative paths in the patch are taken from here
    double sampleRate = 44100.0;
    int32_t blockSize = 1024;
    std::optional<int64_t> length;
    std::optional<double> seconds;
    std::vector<ModuleSpec> modules;
    std::vector<ConnectionSpec> connections;
    std::vector<PinRef> outputs;
    std::optional<MidiSpec> midi;
};

// Reads a patch from JSON text; throws HostError (Patch) naming `fileName`, the place and what is wrong.
PatchSpec parsePatch(const std::string& text, const std::string& fileName, const std::filesystem::path& baseFolder);
// Reads a patch file; throws HostError (Io) when it cannot be read, (Patch) when it is wrong.
PatchSpec loadPatchFile(const std::string& path);

} // namespace vx::host
