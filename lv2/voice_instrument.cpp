// The instrument of VX Voice (voice_instrument.h).
#include "voice_instrument.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <span>
#include <sstream>
#include <thread>

#include "host_error.h"

namespace vx::lv2 {

namespace {

using namespace vx::host;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
constexpr double kGuardReleaseMs = 150.0;

} // namespace

VoiceInstrument::VoiceInstrument(double rate, const std::string& bundle, TraceWriter* trace, bool workersWhenAsked)
    : rate_(rate), bundle_(bundle), trace_(trace), workersWhenAsked_(workersWhenAsked) {
    const std::string path = bundle + "vx_voice.json";
    std::ifstream in(path);
    if (!in) throw HostError(ErrorKind::Io, path + ": cannot read the voice patch");
    std::stringstream text;
    text << in.rdbuf();
    patch_ = parsePatch(text.str(), path, bundle);
    start();
    pending_.fill(NAN);
    last_.fill(NAN);
    guardRelease_ = 1.0 - std::exp(-1000.0 / (kGuardReleaseMs * rate));
    // Every control's targets, by pin name, once: a voice patch that lacks one fails here, never plays wrongly.
    const BoundMidi& midi = *engine_->midiSection();
    for (std::size_t p = 0; p < kVoicePortCount; ++p) {
        const VoicePortSpec& port = kVoicePorts[p];
        auto find = [&](const char* pin) -> std::size_t {
            if (!pin) return kNone;
            switch (port.drive) {
            case VoiceDrive::Setting: return midi.noteSetting(pin);
            case VoiceDrive::Controller:
            case VoiceDrive::KeyTracking:
            case VoiceDrive::VelocityTracking: return midi.controller(pin);
            case VoiceDrive::Attack:
            case VoiceDrive::Decay:
            case VoiceDrive::Release:
            case VoiceDrive::Sustain:
            case VoiceDrive::Level:
            case VoiceDrive::Shape: return midi.envelope(pin);
            default: return kNone;
            }
        };
        targets_[p] = {find(port.pin), find(port.pin2)};
    }
    controllerVolts_.reserve(midi.controllers.size());
    for (const BoundController& c : midi.controllers) controllerVolts_.push_back(c.initialVolts);
}

void VoiceInstrument::start() {
    RenderOverrides overrides;
    overrides.sampleRate = rate_;
    overrides.blockSize = kBlock;
    overrides.endless = true;
    auto engine = std::make_unique<Engine>(patch_, ModuleLocator({bundle_}), overrides, trace_);
    if (engine->channelCount() != 2 || !engine->midiSection())
        throw HostError(ErrorKind::PatchContent, patch_.file + ": the voice patch needs a MIDI section and two outputs");
    // Every worker the Threads control can ask for, planned here (run() may start none), and started here or when
    // asked for; asleep until used.
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    engine->setThreads(std::min(kMostVoiceThreads, cores), !workersWhenAsked_);
    engine->useThreads(1);
    auto fifo = std::make_unique<PeriodFifo>(*engine, static_cast<int32_t>(kLongestRun));
    fifo_.reset(); // before the engine it plays
    engine_ = std::move(engine);
    fifo_ = std::move(fifo);
    started_ = false;
    guardGain_ = 1.0;
}

void VoiceInstrument::restart() {
    start();
    // The same patch binds to the same indices, so the targets stay; every control is taken anew at once.
    last_.fill(NAN);
    const BoundMidi& midi = *engine_->midiSection();
    for (std::size_t c = 0; c < midi.controllers.size(); ++c) controllerVolts_[c] = midi.controllers[c].initialVolts;
}

void VoiceInstrument::run(uint32_t frames, std::vector<MidiEvent>& events, float* left, float* right) {
    takeControls();
    started_ = true;
    fifo_->stamp(events); // each sounds exactly latency() frames after its own
    // A run longer than the FIFO holds is played in parts; every frame of it is written.
    std::span<const MidiEvent> pending(events);
    for (uint32_t done = 0; done < frames;) {
        const auto n = static_cast<int32_t>(std::min(frames - done, kLongestRun));
        fifo_->fill(n, pending);
        while (!pending.empty() && pending.front().clock < engine_->clock()) pending = pending.subspan(1);
        guard(fifo_->channel(0), fifo_->channel(1), left ? left + done : nullptr, right ? right + done : nullptr, n);
        fifo_->consume(n);
        done += static_cast<uint32_t>(n);
    }
}

// The output guard: a stereo-linked limiter that keeps every sample within full scale (a sixteen-note chord
// does not clip) and writes 0 for a non-finite one. Its attack is instant (a sample that would go beyond 1 sets
// the gain to 1 / |sample|), its release exponential over kGuardReleaseMs; below full scale with the gain back at
// 1 it passes the patch's samples unchanged, so what it plays is what vxhost renders.
void VoiceInstrument::guard(const float* left, const float* right, float* outLeft, float* outRight, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        const float l = std::isfinite(left[i]) ? left[i] : 0.0f, r = std::isfinite(right[i]) ? right[i] : 0.0f;
        const double peak = std::max(std::fabs(l), std::fabs(r));
        if (peak * guardGain_ > 1.0) guardGain_ = 1.0 / peak;
        if (outLeft) outLeft[i] = guardGain_ == 1.0 ? l : static_cast<float>(l * guardGain_);
        if (outRight) outRight[i] = guardGain_ == 1.0 ? r : static_cast<float>(r * guardGain_);
        if (guardGain_ < 1.0) {
            guardGain_ += (1.0 - guardGain_) * guardRelease_;
            if (guardGain_ > 1.0 - 1.0e-6) guardGain_ = 1.0;
        }
    }
}

// Each control that moved, onto the running section. Before the first sample every value is taken at once
// (so a preset loaded before playing sounds as its patch file renders); later, controllers move smoothed,
// list settings change the sounding notes at once, and the rest acts from the next note, segment or bend.
void VoiceInstrument::takeControls() {
    BoundMidi& midi = *engine_->midiSection();
    const int64_t clock = engine_->clock();
    const bool atOnce = !started_;
    auto samples = [&](double ms) { return host::msToSamples(ms, rate_); };
    for (std::size_t p = 0; p < kVoicePortCount; ++p) {
        const VoicePortSpec& port = kVoicePorts[p];
        if (port.drive == VoiceDrive::None) continue;
        const float v = pending_[p];
        if (std::isnan(v) || v == last_[p]) continue;
        last_[p] = v;
        const double x = clampedControl(port, v);
        for (const std::size_t target : {targets_[p].first, targets_[p].second}) {
            if (target == kNone && port.drive != VoiceDrive::Glide && port.drive != VoiceDrive::Bend) continue;
            switch (port.drive) {
            case VoiceDrive::Setting:
                engine_->setNoteSetting(target, static_cast<int16_t>(std::lround(x - port.offset)), clock);
                break;
            case VoiceDrive::Controller: {
                const double volts = controlVolts(port, x, rate_);
                if (volts == controllerVolts_[target]) break;
                controllerVolts_[target] = volts;
                engine_->setControllerVolts(target, volts, clock, atOnce ? 0 : -1);
                break;
            }
            case VoiceDrive::Attack: midi.envelopes[target].attackSamples = samples(x); break;
            case VoiceDrive::Decay: midi.envelopes[target].decaySamples = samples(x); break;
            case VoiceDrive::Release: midi.envelopes[target].releaseSamples = samples(x); break;
            case VoiceDrive::Sustain: midi.envelopes[target].sustain = x / 100.0; break;
            case VoiceDrive::Level: midi.envelopes[target].volts = x * port.factor; break;
            case VoiceDrive::Shape:
                midi.envelopes[target].shape = x >= 0.5 ? EnvelopeShape::Exponential : EnvelopeShape::Linear;
                break;
            case VoiceDrive::KeyTracking: midi.controllers[target].tracking.keyVoltsPerOctave = x * port.factor; break;
            case VoiceDrive::VelocityTracking: midi.controllers[target].tracking.velocityVolts = x * port.factor; break;
            case VoiceDrive::Glide: midi.glideSamples = samples(x); break;
            case VoiceDrive::Bend: midi.bendSemitones = x; break;
            case VoiceDrive::None: break;
            }
            if (port.drive == VoiceDrive::Glide || port.drive == VoiceDrive::Bend) break;
        }
    }
}

} // namespace vx::lv2
