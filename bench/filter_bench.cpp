// processLpf at 1, 2 and 8 stages with a static and a streaming cutoff, beside a copy of the buffer.
#include <cmath>

#include <memory>
#include <string>
#include <vector>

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

// Voices two-stage low-pass filters on noise, static cutoff, as the voice patch's filter: one call each
// (Batched false), or one batch-entry call for all of them. ns per voice-sample.
template <int Voices, bool Batched>
void voiceFilters(benchmark::State& state) {
    std::vector<std::unique_ptr<ModuleBench>> filters;
    std::vector<VxModuleRecord*> records;
    for (int v = 0; v < Voices; ++v) {
        auto filter = std::make_unique<ModuleBench>("svar_filter_cascade");
        filter->set("Audio_in", noise(kBlock, 20 + v));
        filter->set("Cutoff (0-10v coeff)", 0.2f + 0.01f * v);
        filter->set("Res 0-10v", 0.5f);
        filter->setList("Active", 1);
        filter->setList("Cascade", 1);
        filter->notifyAll({"Audio_in"});
        records.push_back(filter->instance().record());
        filters.push_back(std::move(filter));
    }
    const VxBatchExtension* batch = filters.front()->instance().batch();
    if (!batch || filters.front()->instance().batchKey() == 0) {
        state.SkipWithError("the filter offers no batch entry");
        return;
    }
    int32_t clock = 0;
    for (auto _ : state) {
        if (Batched)
            batch->processBatch(records.data(), Voices, 0, kBlock, clock);
        else
            for (auto& filter : filters) filter->instance().process(0, kBlock, clock);
        clock += kBlock;
        benchmark::DoNotOptimize(filters.back()->buffer("Out").data());
        benchmark::ClobberMemory();
    }
    countSamples(state, int64_t{kBlock} * Voices);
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
    // Across voices: the batched cascade against the same voices one call each.
    registerBenchmark("svf/2_stages_8_voices_one_by_one", "", voiceFilters<8, false>);
    registerBenchmark("svf/2_stages_1_voice_batched", "svf/2_stages_8_voices_one_by_one", voiceFilters<1, true>);
    registerBenchmark("svf/2_stages_4_voices_batched", "svf/2_stages_8_voices_one_by_one", voiceFilters<4, true>);
    registerBenchmark("svf/2_stages_8_voices_batched", "svf/2_stages_8_voices_one_by_one", voiceFilters<8, true>);
    registerBenchmark("svf/2_stages_16_voices_batched", "svf/2_stages_8_voices_one_by_one", voiceFilters<16, true>);
}

} // namespace vx::bench
