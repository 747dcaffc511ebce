// The instrument inside VX Voice, apart from LV2: the voice patch (vx_voice.json) run by the host library in blocks
// of 64 through a FIFO, its controls (kVoicePorts) applied by pin name, and the output guard. The plug-in
// (voice_plugin.cpp) feeds it atoms and ports; tests drive it directly, with a trace.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "live/period_fifo.h"
#include "patch/patch.h"
#include "run/engine.h"
#include "voice_plugin.h"

namespace vx::lv2 {

class VoiceInstrument {
public:
    static constexpr int32_t kBlock = 64;
    static constexpr uint32_t kLongestRun = 16384;

    // Reads BUNDLE/vx_voice.json and finds every control's targets by pin name; throws HostError naming what the
    // patch lacks. `trace` (optional, not for real time) receives the engine's trace. With `workersWhenAsked` the
    // engine's thread workers start only at startThreadWorkers(); otherwise with each engine.
    VoiceInstrument(double rate, const std::string& bundle, host::TraceWriter* trace = nullptr, bool workersWhenAsked = false);

    // Control `port` (an index of kVoicePorts) now stands at `value` (NaN: not connected). Taken at the next run:
    // before the first sample at once, later as kVoicePorts says (controllers smoothed, lists on sounding notes,
    // the rest from the next note, segment or bend).
    void setControl(uint32_t port, float value) { pending_[port] = value; }
    // Renders `frames` (any number: a run longer than the FIFO is played in parts, every frame written) into `left`
    // and `right` (either may be null); `events` are this run's MIDI messages with their frame in the run as the
    // clock, ascending (each at most `frames`). Nothing here allocates, locks or waits.
    void run(uint32_t frames, std::vector<host::MidiEvent>& events, float* left, float* right);
    // After a deactivation: starts over from silence, a fresh engine, every control taken anew.
    void restart();
    // The voices of the next runs on `count` threads (at most threads(), and those of them started; 1: the calling
    // thread alone), the sound the same for any. The engine plans for kMostVoiceThreads (or the cores if fewer);
    // its workers start with it, or at startThreadWorkers(), and sleep while not used, so nothing here starts a
    // thread or allocates.
    void useThreads(int count) { engine_->useThreads(count); }
    int threads() const { return engine_->threads(); }
    // Off the audio thread, and while it runs: starts the workers not yet started (throws HostError when the
    // system cannot).
    void startThreadWorkers() { engine_->startThreadWorkers(); }
    // Puts the workers at real-time priority `priority` (SCHED_FIFO); answers why not. Off the audio thread.
    std::string raiseThreadPriority(int priority) { return engine_->raiseThreadPriority(priority); }
    // The frames by which every MIDI message of the runs so far sounds after its own frame (PeriodFifo::stamp): 0
    // while each run has been a multiple of kBlock, else the most frames the FIFO held ahead at a run's start
    // (below kBlock: 64 - gcd(n, 64) for runs of n). It only grows, from 0 at each start.
    int32_t latency() const { return fifo_->latency(); }

private:
    // A new engine (and its FIFO) at the session's first clock, with no control taken yet.
    void start();
    void takeControls();
    void guard(const float* left, const float* right, float* outLeft, float* outRight, int32_t n);

    double rate_;
    host::PatchSpec patch_;
    std::string bundle_;
    host::TraceWriter* trace_;
    bool workersWhenAsked_;
    bool started_ = false; // a run has rendered since start(): later control changes move, earlier ones are at once
    std::unique_ptr<host::Engine> engine_;
    std::array<float, kVoicePortCount> pending_{};  // each control as last set
    std::array<float, kVoicePortCount> last_{};     // each control's value when last taken (NaN: never)
    std::array<std::pair<std::size_t, std::size_t>, kVoicePortCount> targets_{}; // what each drives (none: -1)
    std::vector<double> controllerVolts_;           // where each controller is going
    double guardGain_ = 1.0;                        // the output guard's gain (1: passing as it is)
    double guardRelease_ = 0.0;                     // its share of the way back to 1 per sample
    std::unique_ptr<host::PeriodFifo> fifo_;        // declared after engine_, destroyed before it
};

} // namespace vx::lv2
