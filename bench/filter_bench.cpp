// processLpf at 1, 2 and 8 stages with a static and a streaming cutoff, beside a copy of the buffer.
#include <cmath>

#include <string>

#include "bench_registry.h"
#include "bench_support.h"

namespace vx::bench {

namespace {

template <int16_t Cascade, bool CutoffStreams>
void lowPass(benchmark::State& state) {
    ModuleBench filter("svar_filter_cascade");
    filter.set("Audio_in", noise(kBlock));
    filter.set("Cutoff (0-10v coeff)", 0.4f);
    filter.set("Res 0-10v", 0.0f);
    filter.setList("Active", 1);
    filter.setList("Cascade", Cascade);
    filter.setList("Res Balancing", 0);
    std::vector<std::string> streaming = {"Audio_in"};
    if (CutoffStreams) streaming.push_back("Cutoff (0-10v coeff)");
    filter.notifyAll(streaming);
    filter.process();
    // A low-pass of noise at f = 0.4 is smooth: its samples differ far less than the input's.
    double roughIn = 0.0, roughOut = 0.0;
    const auto& in = filter.buffer("Audio_in");
    const auto& out = filter.buffer("Out");
    for (int32_t i = 1; i < kBlock; ++i) {
        roughIn += std::fabs(in[i] - in[i - 1]);
        roughOut += std::fabs(out[i] - out[i - 1]);
    }
    if (!(roughOut > 0.0 && roughOut < 0.5 * roughIn)) state.SkipWithError("the filter did not low-pass");
    for (auto _ : state) {
        filter.process();
        benchmark::DoNotOptimize(filter.buffer("Out").data());
        benchmark::ClobberMemory();
    }
    countSamples(state, kBlock);
}

} // namespace

// Every stage count, static and streaming cutoff, so that no count costs more than the straight line through one
// and eight stages would say.
template <int Cascade, bool Streaming>
void registerStages() {
    const std::string suffix = Streaming ? "_streaming_cutoff" : "";
    const std::string one = "svf/processLpf_1_stage" + suffix;
    if constexpr (Cascade == 0)
        registerBenchmark(one, "yardstick/copy", lowPass<0, Streaming>, Streaming ? "" : "peer/chamberlin_1_stage");
    else
        registerBenchmark("svf/processLpf_" + std::to_string(Cascade + 1) + "_stages" + suffix, one,
                          lowPass<Cascade, Streaming>, Cascade == 7 && !Streaming ? "peer/faust_fi_svf_lp_seq8" : "");
    if constexpr (Cascade < 7) registerStages<Cascade + 1, Streaming>();
}

void registerFilterBenchmarks() {
    registerStages<0, false>();
    registerStages<0, true>();
}

} // namespace vx::bench
