// The MIDI section at run time: turns MIDI messages into changes of the voices' driven inputs (pitch, gate,
// controllers, settings), each at its exact sample clock.
//
// Voice allocation: a note takes a free voice first (the lowest numbered); when every voice is busy, the voice
// released longest ago, then the one held longest. A note-on of a note already sounding retriggers its voice.
// Each envelope (the gate and each of "envelopes") rises from its present level to its peak V (times velocity / 127
// when asked) over the attack, falls to sustain * peak over the decay, holds while the key (or the sustain pedal,
// controller 64) holds it, and falls from wherever it is to 0 over the release. A note that takes a voice whose
// envelopes still move (a retrigger, a steal, a legato note on one voice) starts each attack from the level it has
// then, over the whole attack. Every segment is a VoltLine (straight, or the exponential shape). The end of the
// longest release makes the voice free and applies "on_silent". Nothing here allocates once constructed: it runs in
// the audio callback.
// A voice taken from another note is stolen: its envelopes fall to 0 over the steal time and the new note starts on
// it when that ends (a steal time of 0, or no envelope: at once), so the old note never jumps in pitch at full level.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "patch/patch_binding.h"
#include "files/trace_writer.h"
#include "midi/volt_line.h"

namespace vx::host {

// A change of a driven input from a clock on: the line it moves along from `start` (VoltLine; each sample computed
// in double and rounded once), and what it holds once still: `sample` (voltsToSample(to) at the end of a line, or a
// note setting's own value) on a float pin, `listValue` on a list pin. It moves while its length is above 0.
struct DriveChange : VoltLine {
    float sample = 0.0f;
    int16_t listValue = 0;

    bool moving() const { return length > 0; }
};

class DriveTarget {
public:
    virtual ~DriveTarget() = default;
    // Queues a change; changes come in clock order, none before the block being prepared.
    virtual void drive(const DrivenPin& pin, const DriveChange& change) = 0;
};

class VoiceController {
public:
    VoiceController(const BoundMidi& midi, DriveTarget& target, TraceWriter* trace);

    // Runs the voices' own events (release ends) up to and including `clock`.
    void advanceTo(int64_t clock);
    // One MIDI message at `clock` (no earlier than any clock before); runs the voices' events up to it first.
    void message(int64_t clock, const uint8_t* bytes, int size);
    // Releases every held or sustained note at `clock`, as at the end of a file.
    void releaseAll(int64_t clock);
    // Moves controller `index` (BoundMidi::controller) to `volts` from `clock` on, smoothed as its messages are, or
    // over `samples` when given (0: at once).
    void setControllerVolts(std::size_t index, double volts, int64_t clock, int32_t samples = -1);
    // Drives note-on setting `setting` of every voice that is not free, as it now stands in the section, at `clock`.
    void applyNoteSettingToSounding(std::size_t setting, int64_t clock);
    // The clock at which the last release now under way ends (0 when every voice is free).
    int64_t lastReleaseEnd() const;

private:
    // The longest release of the section's envelopes, in samples.
    int32_t longestRelease() const;
    // Stealing: the old note fades out, the new one waits for its end.
    enum class State { Free, Held, Sustained, Releasing, Stealing };
    using Line = VoltLine;
    struct Envelope {
        Line line;
        double peak = 0.0;    // of the note that started it
        int64_t decayAt = -1; // the attack's end, where the decay starts (-1: none to come)
    };
    struct Voice {
        State state = State::Free;
        int note = -1;
        int64_t order = 0; // when its note began (Held, Sustained, Stealing) or its release began (Releasing)
        bool sounded = false;
        Line pitch;
        std::vector<Envelope> envelopes; // one per BoundMidi::envelopes
        int64_t releaseEnd = 0;
        int trackNote = 60, trackVelocity = 0; // the last note's, for the tracked values (middle C, 0 before any)
        // Stealing: the note that starts at stealEnd, its velocity, and how it then stands: Held, Sustained (its
        // key went up while the pedal was down), or Releasing (its key went up: it starts and is released at once,
        // so even a note shorter than the fade is heard).
        int nextNote = -1, nextVelocity = 0;
        State nextState = State::Held;
        int64_t stealEnd = 0;
        // The note a note-on or note-off of this voice's key refers to.
        int key() const { return state == State::Stealing ? nextNote : note; }
    };

    // Moves `line` (Line::moveTo) and tells `pin`.
    void moveTo(Line& line, const std::optional<DrivenPin>& pin, int64_t clock, double toVolts, int32_t length,
                double curve = 0.0);
    // Tells `pin` that `line` now runs from `line.start`.
    void drive(const DrivenPin& pin, const Line& line);
    // What the voice's last note adds to a tracked pin.
    static double trackedVolts(const NoteTracking& tracking, const Voice& voice);
    void startDecay(Voice& voice, std::size_t envelope, int64_t clock);
    void noteOn(int64_t clock, int note, int velocity);
    void startNote(std::size_t index, int64_t clock, int note, int velocity, State state);
    void noteOff(int64_t clock, int note);
    void release(std::size_t index, int64_t clock);
    void silence(std::size_t index, int64_t clock);
    void setPitch(Voice& voice, int64_t clock, bool glide);
    void controller(int64_t clock, int number, int value);
    void applySettings(std::span<const BoundSetting> settings, const Voice& voice, int64_t clock);
    std::size_t chooseVoice(int note) const;

    const BoundMidi& midi_;
    DriveTarget& target_;
    TraceWriter* trace_;
    std::vector<Voice> voices_;
    std::vector<Line> controllerLines_;
    double bendVolts_ = 0.0;
    bool pedal_ = false;
    int64_t counter_ = 0;
};

} // namespace vx::host
