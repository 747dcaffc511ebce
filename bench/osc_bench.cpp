// The oscillator's routines at 440 Hz, Saw with 45 harmonics, 1024-sample calls (a few in the HQ build too); and
// the cost of open.
#include <cmath>

#include "bench_registry.h"
#include "bench_support.h"
#include "osc_tables.h"

namespace vx::bench {

namespace {

enum Variant { kBlockVariant, kLinVariant, kOctVariant };

// Wave mode 0 Single, 1 Dual+, ... with Waveform A Saw and B Square at 440 Hz: Block with a static Oct pitch,
// Lin with a streaming Khz pitch, Oct with a streaming Oct pitch; in the exact build or (Hq) the HQ one.
// Call: the samples a call renders; under kBlock the block is rendered in several calls, as a host with short
// periods makes them.
template <int16_t WaveMode, Variant V, bool Hq = false, int32_t Call = kBlock>
void oscillator(benchmark::State& state) {
    ModuleBench osc(Hq ? "audio_osc_a_hq" : "audio_osc_a");
    osc.setList("Active", 1);
    osc.setList("Waveform A", 1);
    osc.setList("Waveform B", 5);
    osc.setList("Wave Mode", WaveMode);
    osc.set("Phase/Width/Depth +/-10", 0.1f);
    if (V == kLinVariant) {
        osc.setList("Pitch Mode", 1);
        osc.set("Pitch", 0.044f);
    }
    osc.notifyAll(V == kBlockVariant ? std::vector<std::string>{} : std::vector<std::string>{"Pitch"});
    osc.process();
    // A 440 Hz saw of 45 harmonics peaks near 0.55; a wrong routine or table gives something else.
    float peak = 0.0f;
    for (float v : osc.buffer("Wave.Out")) peak = std::max(peak, std::fabs(v));
    if (!(peak > 0.2f && peak < 2.0f)) state.SkipWithError("the oscillator did not render its waveform");
    for (auto _ : state) {
        if constexpr (Call == kBlock)
            osc.process();
        else
            for (int32_t at = 0; at < kBlock; at += Call) osc.processPart(at, Call);
        benchmark::DoNotOptimize(osc.buffer("Wave.Out").data());
        benchmark::ClobberMemory();
    }
    countSamples(state, kBlock);
}

void buildOneSet(benchmark::State& state) {
    std::vector<float> set(osc::ExactTables::kSetFloats);
    float sine[osc::ExactTables::kPoints + 1], amplitudes[osc::kMaxHarmonics];
    osc::buildSineTable<osc::ExactTables>(sine);
    for (auto _ : state) {
        osc::writeAmplitudeSeries(osc::kSaw, amplitudes);
        osc::buildHarmonicSet<osc::ExactTables>(sine, amplitudes, set.data());
        benchmark::DoNotOptimize(set.data());
    }
    if (std::fabs(set[128] + 0.304686f) > 1e-5f) state.SkipWithError("wrong Saw table");
}

void openAtTheSameRate(benchmark::State& state) {
    ModuleBench first("audio_osc_a"); // builds or attaches the tables at this rate
    for (auto _ : state) {
        ModuleBench again("audio_osc_a");
        benchmark::DoNotOptimize(&again);
    }
}

} // namespace

void registerOscillatorBenchmarks() {
    registerBenchmark("osc/renderSingleBlock", "yardstick/fill", oscillator<0, kBlockVariant>, "peer/polyblep_saw");
    registerBenchmark("osc/renderSingleLin", "yardstick/fill", oscillator<0, kLinVariant>, "peer/polyblep_saw");
    registerBenchmark("osc/renderSingleOct", "osc/renderSingleBlock", oscillator<0, kOctVariant>, "peer/polyblep_saw");
    // What a call costs beyond its samples: the same block in 16-sample calls.
    registerBenchmark("osc/renderSingleBlock_16_sample_calls", "osc/renderSingleBlock", oscillator<0, kBlockVariant, false, 16>);
    // The HQ build against the exact one: the same work over tables 32 times the size.
    registerBenchmark("osc_hq/renderSingleBlock", "osc/renderSingleBlock", oscillator<0, kBlockVariant, true>);
    registerBenchmark("osc_hq/renderDualPlusOct", "osc/renderDualPlusOct", oscillator<1, kOctVariant, true>);
    registerBenchmark("osc/renderDualPlusBlock", "osc/renderSingleBlock", oscillator<1, kBlockVariant>);
    registerBenchmark("osc/renderDualPlusLin", "osc/renderSingleLin", oscillator<1, kLinVariant>);
    registerBenchmark("osc/renderDualPlusOct", "osc/renderSingleOct", oscillator<1, kOctVariant>);
    registerBenchmark("osc/renderDualMinusBlock", "osc/renderSingleBlock", oscillator<2, kBlockVariant>);
    registerBenchmark("osc/renderDualMinusLin", "osc/renderSingleLin", oscillator<2, kLinVariant>);
    registerBenchmark("osc/renderDualMinusOct", "osc/renderSingleOct", oscillator<2, kOctVariant>);
    registerBenchmark("osc/renderDualWidthPlusBlock", "osc/renderSingleBlock", oscillator<3, kBlockVariant>);
    registerBenchmark("osc/renderDualWidthPlusLin", "osc/renderSingleLin", oscillator<3, kLinVariant>);
    registerBenchmark("osc/renderDualWidthPlusOct", "osc/renderSingleOct", oscillator<3, kOctVariant>);
    registerBenchmark("osc/renderDualWidthMinusBlock", "osc/renderSingleBlock", oscillator<4, kBlockVariant>);
    registerBenchmark("osc/renderDualWidthMinusLin", "osc/renderSingleLin", oscillator<4, kLinVariant>);
    registerBenchmark("osc/renderDualWidthMinusOct", "osc/renderSingleOct", oscillator<4, kOctVariant>);
    registerBenchmark("osc/renderPhaseDistBlock", "osc/renderSingleBlock", oscillator<5, kBlockVariant>);
    registerBenchmark("osc/renderPhaseDistLin", "osc/renderSingleLin", oscillator<5, kLinVariant>);
    registerBenchmark("osc/renderPhaseDistOct", "osc/renderSingleOct", oscillator<5, kOctVariant>);
    registerBenchmark("osc/renderPhaseDistExt", "osc/renderSingleBlock", oscillator<7, kBlockVariant>);
    // Open-time costs, in microseconds per open (no per-sample figure).
    benchmark::RegisterBenchmark("osc/open_build_one_harmonic_set", buildOneSet)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("osc/open_second_instance_same_rate", openAtTheSameRate)->Unit(benchmark::kMicrosecond);
}

} // namespace vx::bench
