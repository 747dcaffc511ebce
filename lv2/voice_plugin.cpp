// VX Voice, the bundle's instrument: the voice patch of the bundle (vx_voice.json: sixteen voices of two
// oscillators -> mixer -> filter -> amplifier and panner, with a filter envelope, a vibrato LFO on the mod wheel and
// a master volume) run by the host library inside the plug-in (voice_instrument.h), played from an atom MIDI input,
// in stereo.
//
// The engine renders blocks of 64 samples; a run of another length goes through a FIFO, which then holds frames
// rendered ahead, past the point a MIDI message could still change. So a MIDI event at frame f of a run acts
// latency() frames after the engine clock of that output sample (0 while every run is a multiple of 64 frames,
// else the most frames held ahead at a run's start so far, at most 63; VoiceInstrument::latency), and the plug-in
// reports that delay on its latency port, written at every run, for the host to compensate. An event of a run of
// no frames acts as at the next run's first frame. A run of any length writes every frame. A message with a data
// byte of 0x80 or more is dropped, not played masked. Activation after a deactivation starts from silence. The
// controls drive the section's settings, controllers and envelopes named in kVoicePorts (voice_plugin.h), each
// found by its pin's name when the plug-in is instantiated (a patch without one fails to instantiate, with the
// reason on stderr). Nothing in run() allocates, locks or waits.
#include "voice_plugin.h"

#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/log/log.h>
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
constexpr uint32_t kLatency = kPortCount - 1;
static_assert(kVoicePorts[kLatency].kind == VoicePortKind::LatencyOut);

class Voice {
public:
    Voice(double rate, const std::string& bundle, const LV2_URID_Map* map, const LV2_Log_Log* log)
        : instrument_(rate, bundle), log_(log) {
        midiEvent_ = map->map(map->handle, LV2_MIDI__MidiEvent);
        warning_ = map->map(map->handle, LV2_LOG__Warning);
        // One message a frame of the longest run: more than any MIDI port carries. Beyond that they are counted,
        // and the host's log hears of them (from deactivate: run() logs nothing).
        events_.reserve(VoiceInstrument::kLongestRun);
    }

    void connect(uint32_t port, void* data) {
        if (port < kPortCount) ports_[port] = data;
    }

    // Activation after a deactivation starts over from silence. (The first activation finds the engine
    // instantiate() made.)
    void activate() {
        if (activated_) instrument_.restart();
        activated_ = true;
        events_.clear();
    }

    void run(uint32_t frames) {
        for (uint32_t p = 0; p < kPortCount; ++p)
            if (kVoicePorts[p].drive != VoiceDrive::None) {
                const auto* value = static_cast<const float*>(ports_[p]);
                instrument_.setControl(p, value && std::isfinite(*value) ? *value : NAN);
            }
        // MIDI of this run, at its frame. Events of a run of no frames wait for the next run, at its first sample.
        if (const auto* sequence = static_cast<const LV2_Atom_Sequence*>(ports_[kMidiIn])) {
            LV2_ATOM_SEQUENCE_FOREACH(sequence, event) {
                if (event->body.type != midiEvent_ || event->body.size == 0 || event->body.size > 3) continue;
                const auto* bytes = reinterpret_cast<const uint8_t*>(event + 1);
                if (!wellFormedMessage(bytes, static_cast<int>(event->body.size))) continue; // not played masked
                if (events_.size() == events_.capacity()) {
                    ++lostMidi_;
                    continue;
                }
                MidiEvent e;
                e.clock = std::min<int64_t>(event->time.frames, frames);
                e.size = static_cast<uint8_t>(event->body.size);
                std::memcpy(e.bytes, bytes, event->body.size);
                events_.push_back(e);
            }
        }
        if (frames > 0) {
            instrument_.run(frames, events_, static_cast<float*>(ports_[kLeft]), static_cast<float*>(ports_[kRight]));
            events_.clear();
        }
        if (auto* latency = static_cast<float*>(ports_[kLatency])) *latency = static_cast<float>(instrument_.latency());
    }

    // Off the audio thread: tells the host's log how many MIDI messages runs could not take since it last did.
    void reportLostMidi() {
        if (lostMidi_ == 0) return;
        if (log_)
            log_->printf(log_->handle, warning_, "VX Voice: %ld MIDI messages lost (more than %zu in one run)\n",
                         lostMidi_, events_.capacity());
        lostMidi_ = 0;
    }

private:
    LV2_URID midiEvent_ = 0;
    bool activated_ = false;
    void* ports_[kPortCount] = {};
    VoiceInstrument instrument_;
    std::vector<MidiEvent> events_;
    const LV2_Log_Log* log_ = nullptr; // the host's log, when it offers one
    LV2_URID warning_ = 0;
    long lostMidi_ = 0; // MIDI messages beyond events_' room, not yet reported
};

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char* bundle, const LV2_Feature* const* features) {
    if (!(rate >= 1.0 && rate <= 1.0e7)) return nullptr;
    const LV2_URID_Map* map = nullptr;
    const LV2_Log_Log* log = nullptr;
    for (int i = 0; features && features[i]; ++i) {
        if (std::strcmp(features[i]->URI, LV2_URID__map) == 0) map = static_cast<const LV2_URID_Map*>(features[i]->data);
        if (std::strcmp(features[i]->URI, LV2_LOG__log) == 0) log = static_cast<const LV2_Log_Log*>(features[i]->data);
    }
    if (!map) return nullptr; // a required feature
    try {
        return new Voice(rate, bundle ? bundle : "", map, log);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "VX Voice: %s\n", error.what()); // instantiation fails loudly, never half-bound
        return nullptr;
    }
}

void connectPort(LV2_Handle handle, uint32_t port, void* data) { static_cast<Voice*>(handle)->connect(port, data); }
void activate(LV2_Handle handle) {
    try {
        static_cast<Voice*>(handle)->activate();
    } catch (...) { // no exception crosses the plug-in's C interface; the engine stays as it was
    }
}
void run(LV2_Handle handle, uint32_t frames) { static_cast<Voice*>(handle)->run(frames); }
void deactivate(LV2_Handle handle) { static_cast<Voice*>(handle)->reportLostMidi(); }
void cleanup(LV2_Handle handle) {
    static_cast<Voice*>(handle)->reportLostMidi();
    delete static_cast<Voice*>(handle);
}
const void* extensionData(const char*) { return nullptr; }

const LV2_Descriptor kVoiceDescriptor = {kVoiceUri, instantiate, connectPort, activate, run, deactivate, cleanup, extensionData};

} // namespace

const LV2_Descriptor* voiceDescriptor() { return &kVoiceDescriptor; }

} // namespace vx::lv2
