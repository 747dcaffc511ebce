/*
 * Plays MIDI on a fixed set of voices by sending lines and settled values to driven pins. Public
 * calls that take a clock first run advanceTo, so decays, release ends and fade ends that are due
 * reach the target before the new event and changes stay in clock order. A note-on goes through
 * chooseVoice to startNote, either directly or after a fade that advanceTo ends; release and then
 * silence bring the voice back to Free. The lines last sent are kept here, because every new
 * segment starts from the value its stored line has at that clock.
 */
#include "midi/voice_controller.h"

#include <algorithm>

namespace vx::host {

// Keeps `midi` by reference and reads it on every event, so the section must outlive this object.
// Later code indexes voices, envelopes and controllers by their position in the section, so their
// counts must stay as they are here.
VoiceController::VoiceController(const BoundMidi& midi, DriveTarget& target, TraceWriter* trace)
    : midi_(midi), target_(target), trace_(trace), voices_(midi.voices.size()) {
    for (Voice& voice : voices_) voice.envelopes.resize(midi.envelopes.size());
    for (const BoundController& c : midi.controllers) {
        Line line;
        // The length stays 0, so at() gives initialVolts at any clock until the first move.
        line.from = line.to = c.initialVolts;
        controllerLines_.push_back(line);
    }
}

void VoiceController::drive(const DrivenPin& pin, const Line& line) {
    target_.drive(pin, DriveChange{line, voltsToSample(line.to), 0});
}

void VoiceController::moveTo(Line& line, const std::optional<DrivenPin>& pin, int64_t clock, double toVolts,
                             int32_t length, double curve) {
    // The line is updated even when no pin is bound: later segments and the test for a sounding
    // voice in noteOn read it.
    line.moveTo(clock, toVolts, length, curve);
    if (pin) drive(*pin, line);
}

// Uses trackNote and trackVelocity, which outlive the note, because silence sets `note` to -1.
// With 5 V for velocity and 1 V per octave, note 72 at velocity 127 adds 5 + 1 = 6 V; note 60 at
// velocity 0 adds nothing.
double VoiceController::trackedVolts(const NoteTracking& tracking, const Voice& voice) {
    return tracking.velocityVolts * (voice.trackVelocity / 127.0) + tracking.keyVoltsPerOctave * ((voice.trackNote - 60) / 12.0);
}

void VoiceController::applySettings(std::span<const BoundSetting> settings, const Voice& voice, int64_t clock) {
    for (const BoundSetting& setting : settings) {
        DriveChange change;
        change.start = clock;
        // A tracked setting differs per voice and is worked out now; others use the sample already
        // converted. The change's length stays 0, so the pin jumps at `clock`.
        change.sample = setting.tracking.any() ? voltsToSample(setting.volts + trackedVolts(setting.tracking, voice))
                                               : setting.value.sample;
        change.listValue = setting.value.listValue;
        target_.drive(setting.pin, change);
    }
}

// Rescans after every event, because an event can create another that is also due. If a fade ends
// at 100 and the new note has an attack of 50, advancing to 200 starts the note at 100 and then
// finds its decay at 150. Each event clears its own cause, so the loop comes to an end.
void VoiceController::advanceTo(int64_t clock) {
    // The voices' own events up to `clock`, earliest first: an envelope's decay starts, a release ends, a steal's fade
    // ends (at one clock: the lowest voice, its decays first).
    for (;;) {
        // voices_.size() stands for "nothing due". `decay` is the envelope's index plus 1, leaving
        // 0 to mean the end of the voice's release or fade.
        const std::size_t none = voices_.size();
        std::size_t next = none, decay = 0;
        int64_t at = 0;
        for (std::size_t v = 0; v < voices_.size(); ++v) {
            const Voice& voice = voices_[v];
            for (std::size_t e = 0; e < voice.envelopes.size(); ++e) {
                const int64_t decayAt = voice.envelopes[e].decayAt;
                // The strict comparison with `at` keeps the first event found at a clock, which
                // gives the tie order.
                if (decayAt >= 0 && decayAt <= clock && (next == none || decayAt < at)) next = v, decay = e + 1, at = decayAt;
            }
            const int64_t ends = voice.state == State::Releasing ? voice.releaseEnd
                                 : voice.state == State::Stealing ? voice.stealEnd
                                                                  : INT64_MAX;
            if (ends <= clock && (next == none || ends < at)) next = v, decay = 0, at = ends;
        }
        if (next == none) return;
        Voice& voice = voices_[next];
        if (decay > 0) {
            startDecay(voice, decay - 1, at);
        } else if (voice.state != State::Stealing) {
            silence(next, at);
        } else {
            // A key that went up during the fade still gets a full startNote, with its settings
            // and pitch. release must come second, as it overwrites the Held state and cancels the
            // decay startNote may have scheduled.
            const State then = voice.nextState;
            startNote(next, at, voice.nextNote, voice.nextVelocity, then == State::Sustained ? State::Sustained : State::Held);
            if (then == State::Releasing) release(next, at);
        }
    }
}

void VoiceController::startDecay(Voice& voice, std::size_t envelope, int64_t clock) {
    const BoundEnvelope& bound = midi_.envelopes[envelope];
    Envelope& e = voice.envelopes[envelope];
    // Cleared so that advanceTo doesn't pick the same decay again.
    e.decayAt = -1;
    const auto index = static_cast<std::size_t>(&voice - voices_.data());
    moveTo(e.line, midi_.voices[index].envelopes[envelope], clock, bound.sustain * e.peak, bound.decaySamples,
           bound.shape == EnvelopeShape::Exponential ? kExponentialCurve : 0.0);
}

// Reads the status byte before looking at `size`, so at least one byte is required. Due events
// run, and the message is traced, even when it is for another channel.
void VoiceController::message(int64_t clock, const uint8_t* bytes, int size) {
    advanceTo(clock);
    if (trace_) trace_->midi(clock, bytes, size);
    const bool channelMessage = bytes[0] >= 0x80 && bytes[0] < 0xF0;
    // The section counts channels from 1, with 0 accepting all: status 0x93 is channel 4.
    if (channelMessage && midi_.channel != 0 && (bytes[0] & 0x0F) + 1 != midi_.channel) return; // traced, not played
    // Has to come before the three-byte check below, because this message has only two bytes.
    if (size >= 2 && (bytes[0] & 0xF0) == 0xD0) { // channel pressure, a controller of its own
        controller(clock, kAftertouchController, bytes[1] & 0x7F);
        return;
    }
    if (size < 3 || !channelMessage) return;
    const int type = bytes[0] & 0xF0;
    const int a = bytes[1] & 0x7F, b = bytes[2] & 0x7F;
    switch (type) {
    case 0x90:
        if (b > 0) {
            noteOn(clock, a, b);
            break;
        }
        [[fallthrough]]; // a note-on of velocity 0 is a note-off
    case 0x80: noteOff(clock, a); break;
    case 0xB0: controller(clock, a, b); break;
    case 0xE0: {
        // Two 7-bit halves, low one first, centred on 8192. Bytes 0 and 96 give 12288 - 8192 =
        // 4096, half the upward range; with a bend of 2 semitones that is 2 * 0.5 / 12, about
        // 0.083 V. The value is kept so that later notes start with it too.
        const int bend = ((b << 7) | a) - 8192;
        bendVolts_ = midi_.bendSemitones * (bend / 8192.0) / 12.0;
        // A free voice keeps its last note's pitch: its next note starts (or glides) from there.
        for (Voice& voice : voices_)
            if (voice.state != State::Free) setPitch(voice, clock, false);
        break;
    }
    default: break;
    }
}

// Tries the choices in order of preference. key() makes a fading voice answer to its waiting note,
// so repeating that note finds the same voice.
std::size_t VoiceController::chooseVoice(int note) const {
    const std::size_t none = voices_.size();
    for (std::size_t v = 0; v < voices_.size(); ++v)
        if (voices_[v].state != State::Free && voices_[v].key() == note) return v; // retrigger
    for (std::size_t v = 0; v < voices_.size(); ++v)
        if (voices_[v].state == State::Free) return v;
    std::size_t best = none;
    // release renews `order`, so the smallest value here is the earliest release.
    for (std::size_t v = 0; v < voices_.size(); ++v)
        if (voices_[v].state == State::Releasing && (best == none || voices_[v].order < voices_[best].order)) best = v;
    if (best != none) return best;
    // Only Held, Sustained and Stealing voices are left by now. A fading voice can be returned;
    // noteOn then just replaces its waiting note.
    for (std::size_t v = 0; v < voices_.size(); ++v)
        if (best == none || voices_[v].order < voices_[best].order) best = v;
    return best;
}

// One volt per octave with note 9 at 0 V, so note 69 gives 5 V and note 60 gives 4.25 V, before
// the bend. A glide starts from the pitch the line has at `clock`.
void VoiceController::setPitch(Voice& voice, int64_t clock, bool glide) {
    const BoundVoice& bound = midi_.voices[static_cast<std::size_t>(&voice - voices_.data())];
    const double volts = (voice.note - 9) / 12.0 + bendVolts_;
    moveTo(voice.pitch, bound.note, clock, volts, glide ? midi_.glideSamples : 0);
}

void VoiceController::noteOn(int64_t clock, int note, int velocity) {
    const std::size_t index = chooseVoice(note);
    Voice& voice = voices_[index];
    // The note that starts at the end of a fade (one under way, or one this note begins), else at once.
    voice.nextNote = note;
    voice.nextVelocity = velocity;
    voice.nextState = State::Held;
    // The fade under way keeps its end; the note that was waiting is replaced and never starts.
    if (voice.state == State::Stealing) return;
    const bool stolen = voice.state != State::Free && voice.note != note;
    if (stolen && trace_) trace_->noteStolen(clock, static_cast<int>(index) + 1, voice.note);
    const auto sounds = [&](const Envelope& envelope) { return envelope.line.at(clock) != 0.0; };
    // When every envelope is at exactly 0 there is nothing to fade, so the new note need not wait.
    if (stolen && midi_.stealSamples > 0 && std::any_of(voice.envelopes.begin(), voice.envelopes.end(), sounds)) {
        voice.state = State::Stealing;
        // Counts as newest now, so the next steal prefers voices that have been busy longer.
        voice.order = ++counter_;
        voice.stealEnd = clock + midi_.stealSamples;
        for (std::size_t e = 0; e < voice.envelopes.size(); ++e) { // every envelope fades, straight
            // A decay left pending would start during the fade and pull the level away from 0.
            voice.envelopes[e].decayAt = -1;
            moveTo(voice.envelopes[e].line, midi_.voices[index].envelopes[e], clock, 0.0, midi_.stealSamples);
        }
        return;
    }
    startNote(index, clock, note, velocity, State::Held);
}

// trackNote and trackVelocity are set before the settings and tracked controllers, which are
// computed from them.
void VoiceController::startNote(std::size_t index, int64_t clock, int note, int velocity, State state) {
    Voice& voice = voices_[index];
    const BoundVoice& bound = midi_.voices[index];
    // A voice's first note doesn't glide, as its pitch line holds no earlier note.
    const bool glide = voice.sounded && midi_.glideSamples > 0;
    voice.state = state;
    voice.note = note;
    voice.order = ++counter_;
    voice.trackNote = note;
    voice.trackVelocity = velocity;
    if (trace_) trace_->noteOn(clock, static_cast<int>(index) + 1, note, velocity);
    applySettings(bound.onNote, voice, clock);
    // Sends this voice's pin the rest of each tracked controller's movement, shifted for the new
    // note. For a line from 0 to 4 V over 100 samples, 25 samples in and with a shift of 1 V, the
    // pin runs from 2 to 5 V over 75 samples. The stored line stays unshifted, since all voices
    // share it.
    for (std::size_t c = 0; c < midi_.controllers.size(); ++c)
        if (midi_.controllers[c].tracking.any()) {
            const BoundController& controller = midi_.controllers[c];
            const Line& line = controllerLines_[c];
            Line shifted;
            shifted.from = line.at(clock) + trackedVolts(controller.tracking, voice);
            shifted.to = line.to + trackedVolts(controller.tracking, voice);
            shifted.start = clock;
            shifted.length = static_cast<int32_t>(std::max<int64_t>(0, line.end() - clock));
            // A tracked controller needs one pin per voice, in voice order.
            drive(controller.pins[index], shifted);
        }
    setPitch(voice, clock, glide);
    voice.sounded = true;
    for (std::size_t e = 0; e < midi_.envelopes.size(); ++e) {
        const BoundEnvelope& envelope = midi_.envelopes[e];
        Envelope& level = voice.envelopes[e];
        level.peak = envelope.volts * (envelope.velocity ? velocity / 127.0 : 1.0);
        moveTo(level.line, bound.envelopes[e], clock, level.peak, envelope.attackSamples,
               envelope.shape == EnvelopeShape::Exponential ? kExponentialCurve : 0.0);
        level.decayAt = -1;
        // A sustain of 1 holds the peak, so no decay is scheduled. With no attack the decay starts
        // here, because advanceTo has already passed this clock when a message starts the note.
        if (envelope.sustain != 1.0) {
            if (envelope.attackSamples == 0)
                startDecay(voice, e, clock);
            else
                level.decayAt = clock + envelope.attackSamples;
        }
    }
}

void VoiceController::noteOff(int64_t clock, int note) {
    // A note waiting for its stolen voice's fade: released as it starts (or, with the pedal down, sustained).
    for (Voice& voice : voices_)
        if (voice.state == State::Stealing && voice.nextNote == note && voice.nextState == State::Held)
            voice.nextState = pedal_ ? State::Sustained : State::Releasing;
    std::size_t found = voices_.size();
    // Only Held voices match: a Sustained or Releasing one has had its key-up already, and the old
    // note of a fading voice is left to its fade. If several match, the latest start wins.
    for (std::size_t v = 0; v < voices_.size(); ++v)
        if (voices_[v].state == State::Held && voices_[v].note == note &&
            (found == voices_.size() || voices_[v].order > voices_[found].order))
            found = v;
    if (found == voices_.size()) return;
    // No envelope moves yet; the pedal going up releases the voice later.
    if (pedal_)
        voices_[found].state = State::Sustained;
    else
        release(found, clock);
}

// Lets every envelope fall from its present level and keeps the voice busy until the longest one
// ends: releases of 100 and 300 samples free it after 300.
void VoiceController::release(std::size_t index, int64_t clock) {
    Voice& voice = voices_[index];
    voice.state = State::Releasing;
    voice.order = ++counter_;
    if (trace_) trace_->noteOff(clock, static_cast<int>(index) + 1);
    int32_t length = 0;
    for (std::size_t e = 0; e < midi_.envelopes.size(); ++e) {
        const BoundEnvelope& envelope = midi_.envelopes[e];
        // Without this, a release during the attack would be undone when the decay came due.
        voice.envelopes[e].decayAt = -1;
        moveTo(voice.envelopes[e].line, midi_.voices[index].envelopes[e], clock, 0.0, envelope.releaseSamples,
               envelope.shape == EnvelopeShape::Exponential ? kExponentialCurve : 0.0);
        length = std::max(length, envelope.releaseSamples);
    }
    voice.releaseEnd = clock + length;
    // Frees the voice now rather than at the next advanceTo, so a note at the same clock finds it
    // free.
    if (length == 0) silence(index, clock);
}

void VoiceController::silence(std::size_t index, int64_t clock) {
    Voice& voice = voices_[index];
    voice.state = State::Free;
    voice.note = -1;
    if (trace_) trace_->silent(clock, static_cast<int>(index) + 1);
    // Tracked values here still follow the note that just ended.
    applySettings(midi_.voices[index].onSilent, voice, clock);
}

void VoiceController::releaseAll(int64_t clock) {
    advanceTo(clock);
    // Cleared so that later note-offs release their voices instead of sustaining them.
    pedal_ = false;
    for (std::size_t v = 0; v < voices_.size(); ++v) {
        if (voices_[v].state == State::Held || voices_[v].state == State::Sustained) release(v, clock);
        // A waiting note still starts when its fade ends, and is released at that same clock.
        if (voices_[v].state == State::Stealing) voices_[v].nextState = State::Releasing;
    }
}

// The pedal and all-off numbers go on to the loop at the end, so a controller bound to one of them
// moves as well. Several controllers may share a number, and each scales the value to its own
// range: with 1 to 5 V, value 0 gives 1 V and 127 gives 5 V.
void VoiceController::controller(int64_t clock, int number, int value) {
    if (number == 64) {
        pedal_ = value >= 64;
        if (!pedal_)
            for (std::size_t v = 0; v < voices_.size(); ++v) {
                if (voices_[v].state == State::Sustained) release(v, clock);
                if (voices_[v].state == State::Stealing && voices_[v].nextState == State::Sustained)
                    voices_[v].nextState = State::Releasing;
            }
    }
    if (number == 120 || number == 123) releaseAll(clock); // all sound off, all notes off
    for (std::size_t c = 0; c < midi_.controllers.size(); ++c) {
        const BoundController& bound = midi_.controllers[c];
        if (bound.number == number) setControllerVolts(c, bound.lowVolts + (bound.highVolts - bound.lowVolts) * (value / 127.0), clock);
    }
}

// An index out of range is ignored. The stored line never includes a voice's shift, so the next
// move starts from the controller's own value.
void VoiceController::setControllerVolts(std::size_t index, double volts, int64_t clock, int32_t samples) {
    if (index >= midi_.controllers.size()) return;
    advanceTo(clock);
    const BoundController& bound = midi_.controllers[index];
    Line& line = controllerLines_[index];
    line.moveTo(clock, volts, samples < 0 ? bound.smoothSamples : samples);
    if (!bound.tracking.any()) {
        for (const DrivenPin& pin : bound.pins) drive(pin, line); // every pin of the controller moves alike
        return;
    }
    for (std::size_t v = 0; v < bound.pins.size(); ++v) { // the pins of the voices, each shifted by its note
        // Both ends shift equally, which keeps the timing and shape. Free voices are driven too,
        // by their last note.
        Line shifted = line;
        shifted.from += trackedVolts(bound.tracking, voices_[v]);
        shifted.to += trackedVolts(bound.tracking, voices_[v]);
        drive(bound.pins[v], shifted);
    }
}

void VoiceController::applyNoteSettingToSounding(std::size_t setting, int64_t clock) {
    advanceTo(clock);
    for (std::size_t v = 0; v < voices_.size(); ++v) {
        const auto& settings = midi_.voices[v].onNote;
        // A free voice is skipped because startNote applies the setting, as it then stands, with
        // its next note.
        if (voices_[v].state != State::Free && setting < settings.size())
            applySettings(std::span(settings).subspan(setting, 1), voices_[v], clock);
    }
}

int32_t VoiceController::longestRelease() const {
    int32_t longest = 0;
    for (const BoundEnvelope& envelope : midi_.envelopes) longest = std::max(longest, envelope.releaseSamples);
    return longest;
}

// Held and Sustained voices have no known end and add nothing. A fade counts up to its end, plus
// the longest release if its waiting note is already released: a fade ending at 1000 with a
// longest release of 480 gives 1480.
int64_t VoiceController::lastReleaseEnd() const {
    int64_t last = 0;
    for (const Voice& voice : voices_) {
        if (voice.state == State::Releasing) last = std::max(last, voice.releaseEnd);
        if (voice.state == State::Stealing)
            last = std::max(last, voice.stealEnd + (voice.nextState == State::Releasing ? longestRelease() : 0));
    }
    return last;
}

} // namespace vx::host
