// VX Voice, the bundle's instrument: the voice patch of the bundle (vx_voice.json: sixteen voices of two
// oscillators -> mixer -> filter -> amplifier and panner, with a filter envelope, a vibrato LFO on the mod wheel and
// a master volume) run by the host library inside the plug-in (voice_instrument.h), played from an atom MIDI input,
// in stereo.
//
// The engine renders blocks of 64 samples; a run of another length goes through a FIFO (a run shorter than a
// block, or not a multiple of it, then adds at most 64 samples of latency). A MIDI event at frame f of a run acts at
// the engine clock of that output sample. The controls drive the section's settings, controllers and envelopes
// named in kVoicePorts (voice_plugin.h), each found by its pin's name when the plug-in is instantiated (a patch
// without one fails to instantiate, with the reason on stderr). Nothing in run() allocates, locks or waits.
#include "voice_plugin.h"

#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "voice_instrument.h"

namespace vx::lv2 {

namespace {

using namespace vx::host;

constexpr uint32_t kMidiIn = 0, kLeft = 1, kRight = 2, kPortCount = static_cast<uint32_t>(kVoicePortCount);

class Voice {
public:
    Voice(double rate, const std::string& bundle, const LV2_URID_Map* map) : instrument_(rate, bundle) {
        midiEvent_ = map->map(map->handle, LV2_MIDI__MidiEvent);
        events_.reserve(1024);
    }

    void connect(uint32_t port, void* data) {
        if (port < kPortCount) ports_[port] = data;
    }

    void run(uint32_t frames) {
        for (uint32_t p = 0; p < kPortCount; ++p)
            if (kVoicePorts[p].drive != VoiceDrive::None) {
                const auto* value = static_cast<const float*>(ports_[p]);
                instrument_.setControl(p, value && std::isfinite(*value) ? *value : NAN);
            }
        // MIDI of this run, at its frame.
        events_.clear();
        if (const auto* sequence = static_cast<const LV2_Atom_Sequence*>(ports_[kMidiIn])) {
            LV2_ATOM_SEQUENCE_FOREACH(sequence, event) {
                if (event->body.type != midiEvent_ || event->body.size == 0 || event->body.size > 3) continue;
                if (events_.size() == events_.capacity()) break;
                MidiEvent e;
                e.clock = static_cast<int32_t>(event->time.frames);
                e.size = static_cast<uint8_t>(event->body.size);
                std::memcpy(e.bytes, event + 1, event->body.size);
                events_.push_back(e);
            }
        }
        instrument_.run(frames, events_, static_cast<float*>(ports_[kLeft]), static_cast<float*>(ports_[kRight]));
    }

private:
    LV2_URID midiEvent_ = 0;
    void* ports_[kPortCount] = {};
    VoiceInstrument instrument_;
    std::vector<MidiEvent> events_;
};

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char* bundle, const LV2_Feature* const* features) {
    if (!(rate >= 1.0 && rate <= 1.0e7)) return nullptr;
    const LV2_URID_Map* map = nullptr;
    for (int i = 0; features && features[i]; ++i)
        if (std::strcmp(features[i]->URI, LV2_URID__map) == 0) map = static_cast<const LV2_URID_Map*>(features[i]->data);
    if (!map) return nullptr; // a required feature
    try {
        return new Voice(rate, bundle ? bundle : "", map);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "VX Voice: %s\n", error.what()); // instantiation fails loudly, never half-bound
        return nullptr;
    }
}

void connectPort(LV2_Handle handle, uint32_t port, void* data) { static_cast<Voice*>(handle)->connect(port, data); }
void activate(LV2_Handle) {}
void run(LV2_Handle handle, uint32_t frames) { static_cast<Voice*>(handle)->run(frames); }
void deactivate(LV2_Handle) {}
void cleanup(LV2_Handle handle) { delete static_cast<Voice*>(handle); }
const void* extensionData(const char*) { return nullptr; }

const LV2_Descriptor kVoiceDescriptor = {kVoiceUri, instantiate, connectPort, activate, run, deactivate, cleanup, extensionData};

} // namespace

const LV2_Descriptor* voiceDescriptor() { return &kVoiceDescriptor; }

} // namespace vx::lv2
