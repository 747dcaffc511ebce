// The instrument of VX Voice (voice_instrument.h).
#include "voice_instrument.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "host_error.h"

namespace vx::lv2 {

namespace {

using namespace vx::host;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
constexpr double kGuardReleaseMs = 150.0;

} // namespace

VoiceInstrument::VoiceInstrument(double rate, const std::string& bundle, TraceWriter* trace) : rate_(rate) {
    const std::string path = bundle + "vx_voice.json";
    std::ifstream in(path);
    if (!in) throw HostError(ErrorKind::Io, path + ": cannot read the voice patch");
    std::stringstream text;
    text << in.rdbuf();
    RenderOverrides overrides;
    overrides.sampleRate = rate;
    overrides.blockSize = kBlock;
    overrides.length = INT32_MAX;
    engine_ = std::make_unique<Engine>(parsePatch(text.str(), path, bundle), ModuleLocator({bundle}), overrides, trace);
    if (engine_->channelCount() != 2 || !engine_->midiSection())
        throw HostError(ErrorKind::PatchContent, path + ": the voice patch needs a MIDI section and two outputs");
    fifo_ = std::make_unique<PeriodFifo>(*engine_, static_cast<int32_t>(kLongestRun));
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
    for (const BoundController& c : midi.controllers) controllerVolts_.push_back(c.initialVolts);
}

void VoiceInstrument::run(uint32_t frames, std::vector<MidiEvent>& events, float* left, float* right) {
    if (frames > kLongestRun) frames = kLongestRun;
    takeControls();
    // Each message at the engine clock of the output sample it belongs to.
    const int32_t firstClock = engine_->clock() - fifo_->waiting();
    for (MidiEvent& e : events) e.clock += firstClock;
    const auto n = static_cast<int32_t>(frames);
    fifo_->fill(n, events);
    guard(fifo_->channel(0), fifo_->channel(1), left, right, n);
    fifo_->consume(n);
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
    const int32_t clock = engine_->clock();
    const bool atOnce = clock == 0 && fifo_->waiting() == 0;
    auto samples = [&](double ms) { return static_cast<int32_t>(std::llround(ms * rate_ / 1000.0)); };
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
