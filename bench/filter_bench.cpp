// processLpf at 1, 2 and 8 stages with a static and a streaming cutoff, beside a copy of the buffer.
#include <cmath>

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

void registerFilterBenchmarks() {
    registerBenchmark("svf/processLpf_1_stage", "yardstick/copy", lowPass<0, false>, "peer/chamberlin_1_stage");
    registerBenchmark("svf/processLpf_2_stages", "svf/processLpf_1_stage", lowPass<1, false>);
    registerBenchmark("svf/processLpf_8_stages", "svf/processLpf_1_stage", lowPass<7, false>, "peer/faust_fi_svf_lp_x8");
    registerBenchmark("svf/processLpf_1_stage_streaming_cutoff", "yardstick/copy", lowPass<0, true>);
    registerBenchmark("svf/processLpf_2_stages_streaming_cutoff", "svf/processLpf_1_stage_streaming_cutoff",
                      lowPass<1, true>);
    registerBenchmark("svf/processLpf_8_stages_streaming_cutoff", "svf/processLpf_1_stage_streaming_cutoff",
                      lowPass<7, true>);
}

} // namespace vx::bench
