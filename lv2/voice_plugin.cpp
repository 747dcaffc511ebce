// VX Voice, the bundle's instrument: the voice patch of the bundle (vx_voice.json: eight voices of oscillator ->
// filter -> panner) run by the host library inside the plug-in, played from an atom MIDI input, in stereo.
//
// The engine renders blocks of 64 samples; a run of another length goes through a FIFO (a run shorter than a
// block, or not a multiple of it, then adds at most 64 samples of latency); a run of any length writes every frame.
// A MIDI event at frame f of a run acts at the engine clock of that output sample (an event of a run of no frames,
// at the next run's first); a message with a data byte of 0x80 or more is dropped, not played masked. Activation
// after a deactivation starts from silence. The controls set the note-on values of every voice (waveforms, wave mode,
// stages: at once), drive the filter's two controllers (cutoff, resonance: at once, smoothed) and the
// gate's attack and release. Nothing in run() allocates, locks or waits.
#include "voice_plugin.h"

#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/log/log.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>
#include <sstream>
#include <vector>

#include "run/engine.h"
#include "host_error.h"
#include "live/period_fifo.h"

namespace vx::lv2 {

namespace {

using namespace vx::host;

constexpr int32_t kBlock = 64;
constexpr uint32_t kLongestRun = 16384;

// The plug-in's ports, in index order (the Turtle is written from the same list).
enum Port : uint32_t { kMidiIn, kLeft, kRight, kWaveA, kWaveB, kMode, kCutoff, kResonance, kStages, kAttack, kRelease, kPortCount };
// The on_note settings of vx_voice.json, in its order, that the list controls set.
enum Setting : std::size_t { kSetWaveA, kSetWaveB, kSetMode, kSetStages };

class Voice {
public:
    Voice(double rate, const std::string& bundle, const LV2_URID_Map* map, const LV2_Log_Log* log)
        : rate_(rate), log_(log) {
        midiEvent_ = map->map(map->handle, LV2_MIDI__MidiEvent);
        warning_ = map->map(map->handle, LV2_LOG__Warning);
        const std::string path = bundle + "vx_voice.json";
        std::ifstream in(path);
        if (!in) throw HostError(ErrorKind::Io, path + ": cannot read the voice patch");
        std::stringstream text;
        text << in.rdbuf();
        patch_ = parsePatch(text.str(), path, bundle);
        bundle_ = bundle;
        start();
        // One message a frame of the longest run: more than any MIDI port carries. Beyond that they are counted,
        // and the host's log hears of them (from deactivate: run() logs nothing).
        events_.reserve(kLongestRun);
    }

    void connect(uint32_t port, void* data) {
        if (port < kPortCount) ports_[port] = data;
    }

    // Activation after a deactivation starts over from silence: a fresh engine, every control taken anew. (The
    // first activation finds the engine instantiate() made.)
    void activate() {
        if (activated_) start();
        activated_ = true;
        events_.clear();
    }

    void run(uint32_t frames) {
        takeControls();
        // MIDI of this run, at the engine clock of the output sample it belongs to. Events of a run of no frames
        // wait for the next run, at its first sample.
        const int64_t firstClock = engine_->clock() - fifo_->waiting();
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
                e.clock = firstClock + std::min<int64_t>(event->time.frames, frames);
                e.size = static_cast<uint8_t>(event->body.size);
                std::memcpy(e.bytes, bytes, event->body.size);
                events_.push_back(e);
            }
        }
        if (frames == 0) return;
        // A run longer than the FIFO holds is played in parts; every frame of it is written.
        std::span<const MidiEvent> pending(events_);
        for (uint32_t done = 0; done < frames;) {
            const auto n = static_cast<int32_t>(std::min(frames - done, kLongestRun));
            fifo_->fill(n, pending);
            while (!pending.empty() && pending.front().clock < engine_->clock()) pending = pending.subspan(1);
            for (int c = 0; c < 2; ++c)
                if (auto* out = static_cast<float*>(ports_[c == 0 ? kLeft : kRight])) std::copy_n(fifo_->channel(c), n, out + done);
            fifo_->consume(n);
            done += static_cast<uint32_t>(n);
        }
        events_.clear();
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
        const std::pair<Port, Setting> lists[] = {{kWaveA, kSetWaveA}, {kWaveB, kSetWaveB}, {kMode, kSetMode}, {kStages, kSetStages}};
        for (const auto& [port, setting] : lists) {
            if (!changed(port)) continue;
            const int offset = port == kStages ? 1 : 0; // the port shows the stage count, the list holds count - 1
            const auto value = static_cast<int16_t>(std::clamp(std::lround(last_[port]) - offset, -32768L, 32767L));
            engine_->setNoteSetting(setting, value, engine_->clock());
        }
        // The filter's controllers move (smoothed) only when a knob's value differs from where they are.
        for (const auto& [port, index] : {std::pair{kCutoff, std::size_t{0}}, std::pair{kResonance, std::size_t{1}}}) {
            if (!changed(port) || last_[port] == controllerVolts_[index]) continue;
            controllerVolts_[index] = last_[port];
            engine_->setControllerVolts(index, last_[port], engine_->clock());
        }
        if (changed(kAttack)) midi.attackSamples = static_cast<int32_t>(std::lround(std::clamp(last_[kAttack], 0.0f, 10000.0f) * rate_ / 1000.0));
        if (changed(kRelease)) midi.releaseSamples = static_cast<int32_t>(std::lround(std::clamp(last_[kRelease], 0.0f, 10000.0f) * rate_ / 1000.0));
    }

    // A new engine (and its FIFO) at clock 0, with no control taken yet.
    void start() {
        RenderOverrides overrides;
        overrides.sampleRate = rate_;
        overrides.blockSize = kBlock;
        overrides.endless = true;
        auto engine = std::make_unique<Engine>(patch_, ModuleLocator({bundle_}), overrides);
        if (engine->channelCount() != 2 || !engine->midiSection())
            throw HostError(ErrorKind::PatchContent, patch_.file + ": the voice patch needs a MIDI section and two outputs");
        auto fifo = std::make_unique<PeriodFifo>(*engine, static_cast<int32_t>(kLongestRun));
        fifo_.reset(); // before the engine it plays
        engine_ = std::move(engine);
        fifo_ = std::move(fifo);
        last_.fill(NAN);
        for (std::size_t c = 0; c < 2; ++c) controllerVolts_[c] = engine_->midiSection()->controllers.at(c).initialVolts;
    }

    double rate_;
    LV2_URID midiEvent_ = 0;
    PatchSpec patch_;
    std::string bundle_;
    bool activated_ = false;
    std::unique_ptr<Engine> engine_;
    void* ports_[kPortCount] = {};
    std::array<float, kPortCount> last_{};
    double controllerVolts_[2] = {}; // where cutoff and resonance are going
    std::unique_ptr<PeriodFifo> fifo_; // declared after engine_, destroyed before it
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
    } catch (...) {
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
