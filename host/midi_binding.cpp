/*
 * Turns a patch's MIDI section into the bound form used at run time, with times in samples and pin
 * references as module and pin indices. bindMidi passes every pin reference to drive, which checks
 * the pin and claims it, so an input has one source; only settings may share a pin. It can see a
 * clash only with pins that were set or connected before it runs. Inputs with a known resting
 * value also get it here, to hold before any MIDI arrives.
 */
#include <cmath>
#include <string>

#include "patch_binder.h"

namespace vx::host::detail {

// One reference can name the same pin on several modules, and the result has one entry for each.
// `driver` is both the wording for errors and the mark of who owns the pin.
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
        // The tables of what is set and driven go by input slot, while the returned DrivenPin
        // carries the pin's own index.
        const int32_t slot = inputSlot_[m][pin.index];
        BoundInput& input = bound_.modules[m].inputs[slot];
        if (inputSet_[m][slot])
            fail(ref.where, "\"" + ref.text() + "\" is both set in \"pins\" and driven by " + driver, ErrorKind::PatchGraph);
        if (input.kind == InputKind::Connected)
            fail(ref.where, "\"" + ref.text() + "\" is both connected and driven by " + driver, ErrorKind::PatchGraph);
        const char* before = driver_[m][slot];
        // Compared as text, not by pointer. Settings may share a pin so that one value can apply
        // at note start and another at silence.
        const bool settings = std::string(driver) == "a setting";
        if (before && !(settings && std::string(before) == "a setting"))
            fail(ref.where, "\"" + ref.text() + "\" is driven by " + before + " already", ErrorKind::PatchGraph);
        // Only the pointer is stored, so `driver` must stay alive; the callers here pass literals.
        driver_[m][slot] = driver;
        input.kind = InputKind::Driven;
        pins.push_back({m, pin.index});
    }
    return pins;
}

void Binder::bindMidi(const MidiSpec& section) {
    BoundMidi midi;
    const double rate = bound_.sampleRate;
    // Rounds to the nearest sample: at 48000 Hz, 10 ms is 480 samples and 0.01 ms becomes 0.
    auto samples = [&](double ms) { return static_cast<int32_t>(std::llround(ms * rate / 1000.0)); };
    midi.voices.resize(static_cast<std::size_t>(section.voiceCount));
    midi.bendSemitones = section.bendSemitones;
    midi.glideSamples = samples(section.glideMs);
    midi.stealSamples = samples(section.stealMs);
    midi.channel = section.channel;
    // Hands each pin to its own voice. voiceOf_ counts from 1, hence the - 1, so this is used only
    // with pins that drive has checked to be on voice modules.
    auto perVoice = [&](const std::vector<DrivenPin>& pins, auto store) {
        for (const DrivenPin& p : pins) store(midi.voices[static_cast<std::size_t>(voiceOf_[p.module] - 1)], p);
    };
    if (section.note)
        perVoice(drive(*section.note, "midi.note", true, true), [](BoundVoice& v, DrivenPin p) { v.note = p; });
    if (section.gate) {
        midi.hasGate = true;
        midi.attackSamples = samples(section.gate->attackMs);
        midi.releaseSamples = samples(section.gate->releaseMs);
        midi.gateVolts = section.gate->volts;
        midi.velocity = section.gate->velocity;
        perVoice(drive(section.gate->pin, "midi.gate", true, true), [](BoundVoice& v, DrivenPin p) { v.gate = p; });
    }
    // Both lists are bound by the same steps; the flag picks the voice's list and whether the
    // inputs get a starting value.
    for (const auto& [list, atNote] : {std::pair{&section.onNote, true}, std::pair{&section.onSilent, false}}) {
        const bool onNote = atNote; // a structured binding cannot be captured in C++20
        for (const MidiSettingSpec& setting : *list) {
            const std::vector<DrivenPin> pins = drive(setting.pin, "a setting", false, true);
            const PinInfo& pin = bound_.modules[pins.front().module].instance->pins()[pins.front().pin];
            // Worked out once, from the first pin, and shared by all voices.
            const ValueChange value = staticValue(pin, setting.value, setting.pin.where, 0);
            perVoice(pins, [&](BoundVoice& v, DrivenPin p) { (onNote ? v.onNote : v.onSilent).emplace_back(p, value); });
            // A voice starts silent: its on_silent values are the inputs' values from clock 0.
            if (!onNote)
                for (const DrivenPin& p : pins) inputOf(p).changes = {value};
        }
    }
    for (const MidiControllerSpec& c : section.controllers) {
        BoundController controller;
        controller.number = c.number;
        controller.lowVolts = c.lowVolts;
        controller.highVolts = c.highVolts;
        // Without a starting value the controller rests at lowVolts, as if its last message had
        // been 0.
        controller.initialVolts = c.initialVolts.value_or(c.lowVolts);
        controller.smoothSamples = samples(c.smoothMs);
        // The last argument lets a controller drive pins outside the voice modules, unlike notes,
        // gates and settings.
        controller.pins = drive(c.pin, "a controller", true, false);
        for (const DrivenPin& p : controller.pins)
            inputOf(p).changes = {ValueChange{0, voltsToSample(controller.initialVolts), 0}};
        midi.controllers.push_back(std::move(controller));
    }
    // The gate input holds 0 V until a note starts. Every voice must have received its gate pin
    // above, since each one is dereferenced.
    if (midi.hasGate)
        for (const BoundVoice& v : midi.voices)
            inputOf(*v.gate).changes = {ValueChange{0, 0.0f, 0}};
    // Events keep the section's order; nothing is sorted here.
    for (const MidiEventSpec& event : section.events) {
        MidiEvent e;
        e.clock = static_cast<int32_t>(event.clock);
        e.size = static_cast<uint8_t>(event.bytes.size());
        for (std::size_t i = 0; i < event.bytes.size(); ++i) e.bytes[i] = event.bytes[i];
        midi.events.push_back(e);
    }
    bound_.midi = std::move(midi);
}

} // namespace vx::host::detail
