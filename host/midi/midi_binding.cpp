/*
 * Binds the patch's MIDI section to the modules already made for it, turning milliseconds into
 * samples and pin references into module and pin indices. bindMidi passes each reference through
 * drive, which refuses a pin that has another source and marks the input as driven. The resulting
 * pins are then stored either in the voice they belong to or, for a controller, in the controller
 * itself. The lookups of BoundMidi go the other way, from the text of a pin to its index in the
 * bound lists.
 */
#include <cmath>
#include <string>
#include <variant>

#include "patch/patch_binder.h"

namespace vx::host {

namespace {

// A linear search in which the first match wins; an unknown name throws, so no caller has to test
// for a "not found" index.
template <class List, class Name>
std::size_t indexOf(const List& list, const std::string& name, Name nameOf, const char* what) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (nameOf(list[i]) == name) return i;
    throw HostError(ErrorKind::PatchReference, "the MIDI section has no " + std::string(what) + " of \"" + name + "\"");
}

} // namespace

std::size_t BoundMidi::noteSetting(const std::string& name) const {
    return indexOf(onNoteNames, name, [](const std::string& n) { return n; }, "on_note setting");
}

std::size_t BoundMidi::controller(const std::string& name) const {
    return indexOf(controllers, name, [](const BoundController& c) { return c.name; }, "controller (cc)");
}

std::size_t BoundMidi::envelope(const std::string& name) const {
    return indexOf(envelopes, name, [](const BoundEnvelope& e) { return e.name; }, "envelope");
}

} // namespace vx::host

namespace vx::host::detail {

// Claims the referenced pin in each module that modulesOf gives for the reference, and returns
// these pins in the same order. An input has one source: set in "pins", connected or driven, and a
// second one fails the patch. The checks on a pin come before its marking, so the order of the
// calls decides which driver is named as the earlier one.
std::vector<DrivenPin> Binder::drive(const PinRef& ref, const char* driver, bool floatOnly, bool voiceOnly) {
    const std::vector<int32_t>& modules = modulesOf(ref);
    if (voiceOnly && voiceIds_.count(ref.moduleId) == 0)
        fail(ref.where, "\"" + ref.text() + "\" is not a pin of a voice module (midi.voices.modules)",
             ErrorKind::PatchReference);
    std::vector<DrivenPin> pins;
    for (int32_t m : modules) {
        const PinInfo& pin = findPin(m, ref.pinName, ref.where);
        if (!pin.isInput())
            fail(ref.where, "\"" + ref.text() + "\" is an output pin; only inputs can be driven", ErrorKind::PatchReference);
        if (floatOnly && pin.isList())
            fail(ref.where, "\"" + ref.text() + "\" is a list pin; " + driver + " drives a float pin");
        // Slots count inputs only, so the test for an output pin has to come before this lookup.
        const int32_t slot = inputSlot_[m][pin.index];
        BoundInput& input = bound_.modules[m].inputs[slot];
        if (inputSet_[m][slot])
            fail(ref.where, "\"" + ref.text() + "\" is both set in \"pins\" and driven by " + driver, ErrorKind::PatchGraph);
        if (input.kind == InputKind::Connected)
            fail(ref.where, "\"" + ref.text() + "\" is both connected and driven by " + driver, ErrorKind::PatchGraph);
        // Settings are the one kind of driver that may share a pin: on_note and on_silent can both
        // name it, one for the sounding voice and one for the silent one. A setting on a pin that
        // an envelope drives still fails.
        const char* before = driver_[m][slot];
        const bool settings = std::string(driver) == "a setting";
        if (before && !(settings && std::string(before) == "a setting"))
            fail(ref.where, "\"" + ref.text() + "\" is driven by " + before + " already", ErrorKind::PatchGraph);
        // The pointer is kept, not the text, so callers must pass string literals or something
        // that lives as long.
        driver_[m][slot] = driver;
        input.kind = InputKind::Driven;
        pins.push_back({m, pin.index});
    }
    return pins;
}

// Builds the result in a local and moves it into bound_ at the end, so a failure on the way leaves
// bound_.midi as it was. Inputs already claimed by drive stay marked.
void Binder::bindMidi(const MidiSpec& section) {
    BoundMidi midi;
    const double rate = bound_.sampleRate;
    auto samples = [&](double ms) { return msToSamples(ms, rate); };
    midi.voices.resize(static_cast<std::size_t>(section.voiceCount));
    midi.bendSemitones = section.bendSemitones;
    midi.glideSamples = samples(section.glideMs);
    midi.stealSamples = samples(section.stealMs);
    midi.channel = section.channel;
    auto perVoice = [&](const std::vector<DrivenPin>& pins, auto store) {
        // Voice numbers in voiceOf_ start at 1 and the vector at 0, hence the - 1. It holds only
        // for modules of a voice, which is why the pins stored this way are driven with voiceOnly
        // set.
        for (const DrivenPin& p : pins) store(midi.voices[static_cast<std::size_t>(voiceOf_[p.module] - 1)], p);
    };
    if (section.note)
        perVoice(drive(*section.note, "midi.note", true, true), [](BoundVoice& v, DrivenPin p) { v.note = p; });
    std::vector<const MidiEnvelopeSpec*> envelopes;
    // The gate, when there is one, goes first and so becomes envelope 0.
    if (section.gate) envelopes.push_back(&*section.gate);
    for (const MidiEnvelopeSpec& e : section.envelopes) envelopes.push_back(&e);
    for (const MidiEnvelopeSpec* e : envelopes) {
        BoundEnvelope envelope;
        envelope.name = e->pin.text();
        envelope.attackSamples = samples(e->attackMs);
        envelope.decaySamples = samples(e->decayMs);
        envelope.releaseSamples = samples(e->releaseMs);
        envelope.sustain = e->sustain;
        envelope.volts = e->volts;
        envelope.velocity = e->velocity;
        envelope.shape = e->shape;
        midi.envelopes.push_back(std::move(envelope));
        const char* driver = e == &*section.gate ? "midi.gate" : "an envelope";
        for (const DrivenPin& p : drive(e->pin, driver, true, true)) {
            midi.voices[static_cast<std::size_t>(voiceOf_[p.module] - 1)].envelopes.push_back(p);
            // An envelope's input rests at 0 from clock 0; this replaces whatever changes the
            // input held.
            inputOf(p).changes = {ValueChange{0, 0.0f, 0}};
        }
    }
    for (const auto& [list, atNote] : {std::pair{&section.onNote, true}, std::pair{&section.onSilent, false}}) {
        const bool onNote = atNote; // a structured binding cannot be captured in C++20
        for (const MidiSettingSpec& setting : *list) {
            const std::vector<DrivenPin> pins = drive(setting.pin, "a setting", false, true);
            // The pins all come from one reference and so share a pin name; the first one stands
            // for the rest when the value is converted.
            const PinInfo& pin = bound_.modules[pins.front().module].instance->pins()[pins.front().pin];
            if (setting.tracking.any() && pin.isList())
                fail(setting.pin.where, "\"" + setting.pin.text() + "\" is a list pin; velocity_volts and key_volts_per_octave need a float pin");
            const ValueChange value = staticValue(pin, setting.value, setting.pin.where, 0);
            const double volts = pin.isList() ? 0.0 : std::get<SettingNumber>(setting.value).value; // a float pin's value is a number
            perVoice(pins, [&](BoundVoice& v, DrivenPin p) {
                (onNote ? v.onNote : v.onSilent).push_back({p, value, volts, setting.tracking});
            });
            // One name per setting, however many voices it reaches, so noteSetting() gives the
            // setting's place in on_note.
            if (onNote) midi.onNoteNames.push_back(setting.pin.text());
            // A voice starts silent: its on_silent values are the inputs' values from clock 0.
            if (!onNote)
                for (const DrivenPin& p : pins) inputOf(p).changes = {value};
        }
    }
    for (const MidiControllerSpec& c : section.controllers) {
        BoundController controller;
        controller.name = c.pin.text();
        controller.number = c.number;
        controller.lowVolts = c.lowVolts;
        controller.highVolts = c.highVolts;
        // Without "initial" a controller starts at its low end: with volts [0, 5] the pins hold 0
        // volts from clock 0.
        controller.initialVolts = c.initialVolts.value_or(c.lowVolts);
        controller.smoothSamples = samples(c.smoothMs);
        controller.tracking = c.tracking;
        // Unlike the other drivers, a controller may drive a pin outside the voices; only one that
        // tracks velocity or key needs a voice, as there is no single note to follow elsewhere.
        controller.pins = drive(c.pin, "a controller", true, false);
        if (c.tracking.any() && voiceIds_.count(c.pin.moduleId) == 0)
            fail(c.pin.where, "\"" + c.pin.text() + "\" is not a pin of a voice module; velocity_volts and key_volts_per_octave follow a voice's note",
                 ErrorKind::PatchReference);
        for (const DrivenPin& p : controller.pins)
            inputOf(p).changes = {ValueChange{0, voltsToSample(controller.initialVolts), 0}};
        midi.controllers.push_back(std::move(controller));
    }
    for (const MidiEventSpec& event : section.events) {
        MidiEvent e;
        // The narrowing loses nothing for a section from parseMidi, which limits clocks to
        // INT32_MAX and messages to three bytes.
        e.clock = static_cast<int32_t>(event.clock);
        e.size = static_cast<uint8_t>(event.bytes.size());
        for (std::size_t i = 0; i < event.bytes.size(); ++i) e.bytes[i] = event.bytes[i];
        midi.events.push_back(e);
    }
    bound_.midi = std::move(midi);
}

} // namespace vx::host::detail
