// The panner's and the cross-mixer's routines, static and per-sample branches, beside the yardsticks of their
// memory traffic.
#include <cmath>

#include "bench_registry.h"
#include "bench_support.h"

namespace vx::bench {

namespace {

// Law and PerSample are template parameters because registerBenchmark takes a plain function
// pointer, so each setting needs an instantiation of its own.
template <int16_t Law, bool PerSample>
void panner(benchmark::State& state) {
    ModuleBench pan("panner");
    pan.set("Audio_In", noise(kBlock, 3));
    pan.set("Pan +/-5", noise(kBlock, 4));
    // Halving brings the noise from [-1, 1) to [-0.5, 0.5), the pin's +/-5 range at a tenth of the
    // scale: 0.8 becomes 0.4, which stands for 4.
    for (float& v : pan.buffer("Pan +/-5")) v *= 0.5f;
    pan.setList("Pan_Mode", Law);
    // Both variants keep the same noise in the pan buffer and differ only in this notification,
    // stamped clock 0 and so sent before the first block.
    pan.notifyAll(PerSample ? std::vector<std::string>{"Audio_In", "Pan +/-5"} : std::vector<std::string>{"Audio_In"});
    pan.process();
    // Adding both channels lets a sample panned fully to one side pass, and the negated comparison
    // also rejects NaN.
    if (!(std::fabs(pan.buffer("Left")[5]) + std::fabs(pan.buffer("Right")[5]) > 0.0f))
        state.SkipWithError("the panner wrote nothing");
    for (auto _ : state) {
        pan.process();
        benchmark::DoNotOptimize(pan.buffer("Left").data());
        benchmark::DoNotOptimize(pan.buffer("Right").data());
        benchmark::ClobberMemory();
    }
    // A left and right pair counts as one sample, so the figure is ns per stereo frame.
    countSamples(state, kBlock);
}

template <int16_t Law, bool PerSample>
void mixer(benchmark::State& state) {
    ModuleBench mix("x_mix");
    mix.set("Signal_A", noise(kBlock, 5));
    mix.set("Signal_B", noise(kBlock, 6));
    mix.set("Mix +/-5", noise(kBlock, 7));
    for (float& v : mix.buffer("Mix +/-5")) v *= 0.5f;
    mix.setList("Mix Mode", Law);
    std::vector<std::string> streaming = {"Signal_A", "Signal_B"};
    if (PerSample) streaming.push_back("Mix +/-5");
    mix.notifyAll(streaming);
    mix.process();
    // After SkipWithError the timing loop runs no iterations, and the summary leaves the row out.
    if (!(std::fabs(mix.buffer("Out")[5]) > 0.0f)) state.SkipWithError("the mixer wrote nothing");
    for (auto _ : state) {
        mix.process();
        benchmark::DoNotOptimize(mix.buffer("Out").data());
        benchmark::ClobberMemory();
    }
    countSamples(state, kBlock);
}

} // namespace

// The yardstick and peer strings must match registered names exactly, or the summary prints dashes
// for their ratios.
void registerPanMixBenchmarks() {
    registerBenchmark("panner/panBalancedLin_static", "yardstick/one_in_two_out", panner<0, false>, "peer/plain_pan_static");
    registerBenchmark("panner/panBalancedLin_per_sample", "yardstick/one_in_two_out", panner<0, true>, "peer/plain_pan_per_sample");
    registerBenchmark("panner/panPeak2Lin_static", "yardstick/one_in_two_out", panner<3, false>, "peer/plain_pan_static");
    registerBenchmark("panner/panPeak2Lin_per_sample", "yardstick/one_in_two_out", panner<3, true>, "peer/plain_pan_per_sample");
    registerBenchmark("x_mix/mixBalanced_static", "yardstick/two_in_one_out", mixer<0, false>, "peer/plain_mix_static");
    registerBenchmark("x_mix/mixBalanced_per_sample", "yardstick/two_in_one_out", mixer<0, true>, "peer/plain_mix_per_sample");
    registerBenchmark("x_mix/mixPeak2_static", "yardstick/two_in_one_out", mixer<3, false>, "peer/plain_mix_static");
    registerBenchmark("x_mix/mixPeak2_per_sample", "yardstick/two_in_one_out", mixer<3, true>, "peer/plain_mix_per_sample");
}

} // namespace vx::bench
