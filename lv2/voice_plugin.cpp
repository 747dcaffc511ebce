// VX Voice, the bundle's instrument: the voice patch of the bundle (vx_voice.json: eight voices of oscillator ->
// filter -> panner) run by the host library inside the plug-in, played from an atom MIDI input, in stereo.
//
// The engine renders blocks of 64 samples; a run of another length goes through a FIFO (a run shorter than a
// block, or not a multiple of it, then adds at most 64 samples of latency). A MIDI event at frame f of a run acts at
// the engine clock of that output sample. The controls set the note-on values of every voice (waveforms, wave mode,
// stages: at once), drive the filter's two controllers (cutoff, resonance: at once, smoothed) and the
// gate's attack and release, each found by its pin's name when the plug-in is instantiated (a patch without one
// fails to instantiate, with the reason on stderr). Nothing in run() allocates, locks or waits.
#include "voice_plugin.h"

#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "engine.h"
#include "host_error.h"
#include "period_fifo.h"

namespace vx::lv2 {

namespace {

using namespace vx::host;

constexpr int32_t kBlock = 64;
constexpr uint32_t kLongestRun = 16384;

// The plug-in's ports, in index order (the Turtle is written from the same list).
enum Port : uint32_t { kMidiIn, kLeft, kRight, kWaveA, kWaveB, kMode, kCutoff, kResonance, kStages, kAttack, kRelease, kPortCount };
// What the controls drive in vx_voice.json, by pin: looked up once, at instantiation.
constexpr std::pair<Port, const char*> kListPins[] = {
    {kWaveA, "osc:Waveform A"}, {kWaveB, "osc:Waveform B"}, {kMode, "osc:Wave Mode"}, {kStages, "filter:Cascade"}};
constexpr std::pair<Port, const char*> kControllerPins[] = {{kCutoff, "filter:Cutoff (0-10v coeff)"}, {kResonance, "filter:Res 0-10v"}};
constexpr const char* kGatePin = "pan:Volume";

class Voice {
public:
    Voice(double rate, const std::string& bundle, const LV2_URID_Map* map) : rate_(rate) {
        midiEvent_ = map->map(map->handle, LV2_MIDI__MidiEvent);
        const std::string path = bundle + "vx_voice.json";
        std::ifstream in(path);
        if (!in) throw HostError(ErrorKind::Io, path + ": cannot read the voice patch");
        std::stringstream text;
        text << in.rdbuf();
        RenderOverrides overrides;
        overrides.sampleRate = rate;
        overrides.blockSize = kBlock;
        overrides.length = INT32_MAX;
        engine_ = std::make_unique<Engine>(parsePatch(text.str(), path, bundle), ModuleLocator({bundle}), overrides);
        if (engine_->channelCount() != 2 || !engine_->midiSection())
            throw HostError(ErrorKind::PatchContent, path + ": the voice patch needs a MIDI section and two outputs");
        fifo_ = std::make_unique<PeriodFifo>(*engine_, static_cast<int32_t>(kLongestRun));
        events_.reserve(1024);
        last_.fill(NAN);
        const BoundMidi& midi = *engine_->midiSection();
        for (std::size_t i = 0; i < std::size(kListPins); ++i) settings_[i] = midi.noteSetting(kListPins[i].second);
        for (std::size_t c = 0; c < std::size(kControllerPins); ++c) {
            controllers_[c] = midi.controller(kControllerPins[c].second);
            controllerVolts_[c] = midi.controllers[controllers_[c]].initialVolts;
        }
        gate_ = midi.envelope(kGatePin);
    }

    void connect(uint32_t port, void* data) {
        if (port < kPortCount) ports_[port] = data;
    }

    void run(uint32_t frames) {
        if (frames > kLongestRun) frames = kLongestRun;
        takeControls();
        // MIDI of this run, at the engine clock of the output sample it belongs to.
        events_.clear();
        const int32_t firstClock = engine_->clock() - fifo_->waiting();
        if (const auto* sequence = static_cast<const LV2_Atom_Sequence*>(ports_[kMidiIn])) {
            LV2_ATOM_SEQUENCE_FOREACH(sequence, event) {
                if (event->body.type != midiEvent_ || event->body.size == 0 || event->body.size > 3) continue;
                if (events_.size() == events_.capacity()) break;
                MidiEvent e;
                e.clock = firstClock + static_cast<int32_t>(event->time.frames);
                e.size = static_cast<uint8_t>(event->body.size);
                std::memcpy(e.bytes, event + 1, event->body.size);
                events_.push_back(e);
            }
        }
        const auto n = static_cast<int32_t>(frames);
        fifo_->fill(n, events_);
        for (int c = 0; c < 2; ++c)
            if (auto* out = static_cast<float*>(ports_[c == 0 ? kLeft : kRight])) std::copy_n(fifo_->channel(c), n, out);
        fifo_->consume(n);
    }

private:
    float control(Port port) const {
        const auto* value = static_cast<const float*>(ports_[port]);
        return value && std::isfinite(*value) ? *value : NAN;
    }

    void takeControls() {
        BoundMidi& midi = *engine_->midiSection();
        auto changed = [&](Port port) {
            const float v = control(port);
            if (std::isnan(v) || v == last_[port]) return false;
            last_[port] = v;
            return true;
        };
        // List settings: the voices that sound take them at once, the others with their next note.
        for (std::size_t i = 0; i < std::size(kListPins); ++i) {
            const Port port = kListPins[i].first;
            if (!changed(port)) continue;
            const int offset = port == kStages ? 1 : 0; // the port shows the stage count, the list holds count - 1
            const auto value = static_cast<int16_t>(std::clamp(std::lround(last_[port]) - offset, -32768L, 32767L));
            engine_->setNoteSetting(settings_[i], value, engine_->clock());
        }
        // The filter's controllers move (smoothed) only when a knob's value differs from where they are.
        for (std::size_t c = 0; c < std::size(kControllerPins); ++c) {
            const Port port = kControllerPins[c].first;
            if (!changed(port) || last_[port] == controllerVolts_[c]) continue;
            controllerVolts_[c] = last_[port];
            engine_->setControllerVolts(controllers_[c], last_[port], engine_->clock());
        }
        BoundEnvelope& gate = midi.envelopes[gate_];
        if (changed(kAttack)) gate.attackSamples = static_cast<int32_t>(std::lround(std::clamp(last_[kAttack], 0.0f, 10000.0f) * rate_ / 1000.0));
        if (changed(kRelease)) gate.releaseSamples = static_cast<int32_t>(std::lround(std::clamp(last_[kRelease], 0.0f, 10000.0f) * rate_ / 1000.0));
    }

    double rate_;
    LV2_URID midiEvent_ = 0;
    std::unique_ptr<Engine> engine_;
    void* ports_[kPortCount] = {};
    std::array<float, kPortCount> last_{};
    std::size_t settings_[std::size(kListPins)] = {};         // the on_note setting of each list control
    std::size_t controllers_[std::size(kControllerPins)] = {}; // the controller of each knob ...
    double controllerVolts_[std::size(kControllerPins)] = {};  // ... and where it is going
    std::size_t gate_ = 0;                                     // the envelope of the attack and release
    std::unique_ptr<PeriodFifo> fifo_; // declared after engine_, destroyed before it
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
