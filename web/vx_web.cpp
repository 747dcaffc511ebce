// The engine as the page and the Node test call it: one patch at a time, rendered a block per call, MIDI
// messages and controller moves queued for the next block. The modules are linked in (linked_modules.cpp, made
// by web/CMakeLists.txt from the deliverables) and found by name.
#include <emscripten/emscripten.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/wav_io.h"
#include "host_error.h"
#include "midi/midi_file.h"
#include "modules/module_locator.h"
#include "modules/pin_info.h"
#include "patch/patch.h"
#include "patch/patch_binding.h"
#include "run/scheduler.h"

namespace vx::web {

std::vector<host::LinkedModule> linkedModules(); // linked_modules.cpp

namespace {

struct Session {
    std::unique_ptr<host::Scheduler> engine;
    std::string noteSettings; // JSON, for the page's choices
    std::optional<host::MidiSpec> midi; // the patch's section, for its length
    std::vector<std::vector<float>> outputs;
    std::vector<host::MidiEvent> pending; // for the next block
    std::vector<host::MidiEvent> block;   // the one being rendered
};

Session gSession;
std::string gError;

// The MIDI section's note-on settings of list pins, in its order (as Scheduler::setNoteSetting counts them), each
// with its items and the patch's choice: [{"setting": 0, "pin": "osc:Waveform A", "value": 1, "items": [["Sine",
// 0], ...]}, ...].
std::string describeNoteSettings(const host::BoundPatch& bound) {
    nlohmann::json settings = nlohmann::json::array();
    if (!bound.midi || bound.midi->voices.empty()) return settings.dump();
    const auto& onNote = bound.midi->voices[0].onNote;
    for (std::size_t k = 0; k < onNote.size(); ++k) {
        const host::DrivenPin& driven = onNote[k].pin;
        const host::ValueChange& change = onNote[k].value;
        const host::BoundModule& module = bound.modules[driven.module];
        for (const host::PinInfo& pin : module.instance->pins()) {
            if (pin.index != driven.pin || pin.items.empty()) continue;
            nlohmann::json items = nlohmann::json::array();
            for (const host::ListItem& item : pin.items) items.push_back({item.text, item.value});
            const std::string id = module.id.substr(0, module.id.rfind('#'));
            settings.push_back({{"setting", k}, {"pin", id + ":" + pin.name}, {"value", change.listValue}, {"items", items}});
        }
    }
    return settings.dump();
}

} // namespace

} // namespace vx::web

namespace vx::host {
// A patch input read from an audio file: the page has no file system and no libsndfile.
std::vector<float> readWavChannel(const std::string& path, int, int64_t) {
    throw HostError(ErrorKind::Io, path + ": audio file inputs are not available in the browser");
}
} // namespace vx::host

using namespace vx;
using namespace vx::web;

extern "C" {

// Opens the patch `text` (named `name` in messages) at `rate` with `blockSize`; length < 0 runs endless (live),
// otherwise for `length` samples. Answers 1, or 0 with the reason in vx_error().
EMSCRIPTEN_KEEPALIVE int vx_open(const char* text, const char* name, double rate, int blockSize, double length) {
    gSession = Session{};
    try {
        const host::PatchSpec patch = host::parsePatch(text, name, {});
        host::RenderOverrides overrides;
        overrides.sampleRate = rate;
        overrides.blockSize = blockSize;
        if (length < 0)
            overrides.endless = true;
        else
            overrides.length = static_cast<int64_t>(length);
        static const host::ModuleLocator locator(linkedModules());
        host::BoundPatch bound = host::bindPatch(patch, locator, overrides);
        gSession.noteSettings = describeNoteSettings(bound);
        gSession.midi = patch.midi;
        gSession.engine = std::make_unique<host::Scheduler>(std::move(bound));
        gSession.outputs.assign(gSession.engine->channelCount(), std::vector<float>(gSession.engine->blockSize(), 0.0f));
        gSession.pending.reserve(1024);
        gSession.block.reserve(1024);
        return 1;
    } catch (const std::exception& e) {
        gSession = Session{};
        gError = e.what();
        return 0;
    }
}

EMSCRIPTEN_KEEPALIVE const char* vx_error() { return gError.c_str(); }
// How long `vxhost render` plays the open patch's MIDI section with a file ending at `fileEnd`: until the last
// release has ended, then a second (0 without a section).
EMSCRIPTEN_KEEPALIVE double vx_render_length(double fileEnd) {
    const double rate = gSession.engine ? gSession.engine->sampleRate() : 0.0;
    return gSession.midi ? static_cast<double>(gSession.midi->untilTheLastReleaseEnds(rate, static_cast<int64_t>(fileEnd))) : 0.0;
}
EMSCRIPTEN_KEEPALIVE int vx_channels() { return gSession.engine ? gSession.engine->channelCount() : 0; }
EMSCRIPTEN_KEEPALIVE int vx_block_size() { return gSession.engine ? gSession.engine->blockSize() : 0; }
EMSCRIPTEN_KEEPALIVE double vx_length() { return gSession.engine ? static_cast<double>(gSession.engine->length()) : 0.0; }
// Channel c of the last block rendered.
EMSCRIPTEN_KEEPALIVE float* vx_output(int c) { return gSession.outputs[c].data(); }

// Schedules the messages of a Standard MIDI File from the start, every note released at its end, as
// `vxhost render --midi` does. Answers the file's end clock, or -1 with the reason in vx_error().
EMSCRIPTEN_KEEPALIVE double vx_schedule_midi_file(const uint8_t* data, int size) {
    if (!gSession.engine) return -1;
    try {
        const host::MidiFileEvents midi = host::parseMidiFile(data, static_cast<std::size_t>(size), gSession.engine->sampleRate(), "MIDI file");
        gSession.engine->scheduleEvents(midi.events, midi.endClock);
        return midi.endClock;
    } catch (const std::exception& e) {
        gError = e.what();
        return -1;
    }
}

// A MIDI message (1 to 3 bytes) for the next block's first sample. Messages past the queue's room are dropped.
EMSCRIPTEN_KEEPALIVE void vx_midi(int status, int data1, int data2) {
    if (!gSession.engine || gSession.pending.size() == gSession.pending.capacity()) return;
    host::MidiEvent event;
    event.clock = gSession.engine->clock();
    const uint8_t bytes[3] = {static_cast<uint8_t>(status), static_cast<uint8_t>(data1), static_cast<uint8_t>(data2)};
    const int size = 1 + host::channelDataBytes(bytes[0]);
    if (!host::wellFormedMessage(bytes, size)) return;
    event.size = static_cast<uint8_t>(size);
    std::memcpy(event.bytes, bytes, 3);
    gSession.pending.push_back(event);
}

// The note-on list settings of the open patch (describeNoteSettings).
EMSCRIPTEN_KEEPALIVE const char* vx_note_settings() { return gSession.noteSettings.c_str(); }

// Sets note-on setting `setting` to the item `value`: sounding voices from the next block, the others from their
// next note.
EMSCRIPTEN_KEEPALIVE void vx_note_setting(int setting, int value) {
    if (gSession.engine && gSession.engine->midiSection())
        gSession.engine->setNoteSetting(static_cast<std::size_t>(setting), static_cast<int16_t>(value), gSession.engine->clock());
}

// Moves controller `index` of the patch's MIDI section to `volts` from the next block on.
EMSCRIPTEN_KEEPALIVE void vx_controller(int index, double volts) {
    if (gSession.engine && gSession.engine->midiSection())
        gSession.engine->setControllerVolts(static_cast<std::size_t>(index), volts, gSession.engine->clock());
}

// The first envelope's (the gate's, when the section has one) attack and release from the next note (the next
// release) on, as VX Voice's own controls set them.
EMSCRIPTEN_KEEPALIVE void vx_gate(double attackMs, double releaseMs) {
    if (!gSession.engine || !gSession.engine->midiSection()) return;
    host::BoundMidi& midi = *gSession.engine->midiSection();
    if (midi.envelopes.empty()) return;
    const double rate = gSession.engine->sampleRate();
    midi.envelopes.front().attackSamples = host::msToSamples(std::clamp(attackMs, 0.0, 10000.0), rate);
    midi.envelopes.front().releaseSamples = host::msToSamples(std::clamp(releaseMs, 0.0, 10000.0), rate);
}

// Renders the next block into the outputs; answers its frames (0 at the end).
EMSCRIPTEN_KEEPALIVE int vx_render() {
    if (!gSession.engine) return 0;
    gSession.block.swap(gSession.pending);
    gSession.pending.clear();
    int32_t rendered = 0;
    gSession.engine->renderBlock(
        [&rendered](const float* const* channels, int32_t frames) {
            rendered = frames;
            for (std::size_t c = 0; c < gSession.outputs.size(); ++c)
                std::memcpy(gSession.outputs[c].data(), channels[c], sizeof(float) * static_cast<std::size_t>(frames));
        },
        gSession.block);
    return rendered;
}

} // extern "C"
