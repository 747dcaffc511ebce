// What every benchmark shares: the block of 1024 samples at 44.1 kHz, the registry of yardsticks, and the
// reporter that prints one tab-separated row per benchmark beside its yardstick.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "modules/bound_instance.h"
#include "modules/instance.h"

namespace vx::bench {

inline constexpr int32_t kBlock = 1024;
inline constexpr float kRate = 44100.0f;

// The voice patch's benchmarks and their peers: 64 voices, 256-sample blocks at 48 kHz, counted per sample of the
// two summed channels (divide by kVoices for a voice-sample).
inline constexpr int kVoices = 64;
inline constexpr int32_t kVoiceBlock = 256;
inline constexpr double kVoiceRate = 48000.0;

// Registers `name` as a benchmark of ns per sample, compared in the summary with the benchmark `yardstick` and,
// when given, the benchmark `peer` (what a user would pick instead). Each is registered twice: as it is, with
// flush-to-zero off as a host may leave it, and as NAME@ftz with flush-to-zero and denormals-are-zero on.
// `wallTime`: timed by the clock on the wall, not the thread's CPU time (a benchmark that runs several threads).
void registerBenchmark(const std::string& name, const std::string& yardstick, void (*run)(benchmark::State&),
                       const std::string& peer = "", bool wallTime = false);

// Ends a benchmark's timing loop: counts samples so the reporter can give ns per sample.
inline void countSamples(benchmark::State& state, int64_t samplesPerIteration) {
    state.SetItemsProcessed(state.iterations() * samplesPerIteration);
    state.counters["samples"] = static_cast<double>(samplesPerIteration);
}

// One instance of a built deliverable with a buffer per float pin, for driving a routine through the host API.
class ModuleBench : public host::InstanceEvents {
public:
    explicit ModuleBench(const std::string& deliverable);
    host::Instance& instance() { return bound_->instance(); }
    std::vector<float>& buffer(const std::string& pin);
    // Copies into a pin's buffer (the instance keeps pointing at it).
    void set(const std::string& pin, const std::vector<float>& values);
    void set(const std::string& pin, float value);
    void setList(const std::string& pin, int16_t value);
    // Notifies every input at clock 0; `streaming` names the float inputs that stream.
    void notifyAll(const std::vector<std::string>& streaming);
    void process() { instance().process(0, kBlock, clock_++ * kBlock); }
    // Samples [at, at + count) of the block; the clock moves on by a block after its last part.
    void processPart(int32_t at, int32_t count) {
        instance().process(at, count, clock_ * kBlock + at);
        if (at + count >= kBlock) ++clock_;
    }

    void outputStateChanged(int32_t, int32_t, int32_t) override {}
    void sleepRequested() override {}
    void sharedTableRequested(const std::string&, int32_t, bool) override {}

private:
    std::unique_ptr<host::BoundInstance> bound_;
    int32_t clock_ = 0;
};

// Uniform noise in [-1, 1), the same every run.
std::vector<float> noise(std::size_t count, uint32_t seed = 1);

int runAll(int argc, char** argv);

} // namespace vx::bench
