// A patch file as read: the modules, their pin settings, the connections and the outputs, each with the place
// in the file it came from. Pin names and values are checked later, against the modules' own descriptions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vx::host {

struct PinSettingSpec {
    std::string pinName;
    nlohmann::json value;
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

// A setting applied by the MIDI section: a pin of a voice (or shared) module and a raw value, as in "pins".
struct MidiSettingSpec {
    PinRef pin;
    nlohmann::json value;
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
