// What the host adds: a five-module patch rendered by the engine against the same five routines run alone, and a
// patch of a thousand oscillators with its real-time factor and peak memory.
#include <sys/resource.h>

#include <ctime>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_registry.h"
#include "bench_support.h"
#include "run/engine.h"
#include "modules/module_locator.h"

namespace vx::bench {

namespace {

// Two oscillators cross-mixed under a moving control, low-passed and panned: every module streaming. RAMP is a
// stream of one block's worth of control samples, the same the routines alone are given.
const char* kFivePatch = R"json({
  "block_size": 1024, "length": 2000000000,
  "modules": [
    {"id": "a", "plugin": "audio_osc_a", "pins": {"Active": "ON", "Waveform A": "Saw"}},
    {"id": "b", "plugin": "audio_osc_a", "pins": {"Active": "ON", "Waveform A": "Square", "Pitch": 4.0}},
    {"id": "mix", "plugin": "x_mix", "pins": {"Mix +/-5": {"samples": RAMP}}},
    {"id": "lpf", "plugin": "svar_filter_cascade", "pins": {"Active": "ON", "Cascade": "2", "Cutoff (0-10v coeff)": 3}},
    {"id": "pan", "plugin": "panner", "pins": {"Pan +/-5": {"samples": RAMP}}}],
  "connections": [{"from": "a:Wave.Out", "to": "mix:Signal_A"}, {"from": "b:Wave.Out", "to": "mix:Signal_B"},
                  {"from": "mix:Out", "to": "lpf:Audio_in"}, {"from": "lpf:Out", "to": "pan:Audio_In"}],
  "outputs": ["pan:Left", "pan:Right"]})json";

std::vector<float> controlRamp() {
    std::vector<float> ramp(kBlock);
    for (int32_t i = 0; i < kBlock; ++i) ramp[i] = -0.5f + static_cast<float>(i) / kBlock;
    return ramp;
}

std::string fivePatch() {
    std::string text = kFivePatch;
    const std::string ramp = nlohmann::json(controlRamp()).dump();
    for (std::size_t at; (at = text.find("RAMP")) != std::string::npos;) text.replace(at, 4, ramp);
    return text;
}

host::ModuleLocator locator() { return host::ModuleLocator({VX_BENCH_MODULE_DIR}); }

void fiveModulePatch(benchmark::State& state) {
    const host::PatchSpec patch = host::parsePatch(fivePatch(), "five.json", ".");
    host::Engine engine(patch, locator());
    float peak = 0.0f;
    auto sink = [&](const float* const* channels, int32_t frames) {
        for (int32_t i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(channels[0][i]));
    };
    for (int i = 0; i < 4; ++i) engine.renderBlock(sink);
    if (!(peak > 0.01f && peak < 4.0f)) state.SkipWithError("the patch rendered no sound");
    for (auto _ : state) engine.renderBlock([](const float* const* channels, int32_t) { benchmark::DoNotOptimize(channels[0]); });
    countSamples(state, kBlock);
}

// The same five routines with the same settings, each on buffers of its own, one block each.
void fiveRoutinesAlone(benchmark::State& state) {
    ModuleBench a("audio_osc_a"), b("audio_osc_a"), mix("x_mix"), lpf("svar_filter_cascade"), pan("panner");
    a.setList("Active", 1);
    a.setList("Waveform A", 1);
    b.setList("Active", 1);
    b.setList("Waveform A", 5);
    b.set("Pitch", 0.4f);
    a.notifyAll({});
    b.notifyAll({});
    mix.set("Signal_A", noise(kBlock, 1));
    mix.set("Signal_B", noise(kBlock, 2));
    const std::vector<float> ramp = controlRamp();
    mix.set("Mix +/-5", ramp);
    mix.notifyAll({"Signal_A", "Signal_B", "Mix +/-5"});
    lpf.setList("Active", 1);
    lpf.setList("Cascade", 1);
    lpf.set("Cutoff (0-10v coeff)", 0.3f);
    lpf.set("Audio_in", noise(kBlock, 3));
    lpf.notifyAll({"Audio_in"});
    pan.set("Audio_In", noise(kBlock, 4));
    pan.set("Pan +/-5", ramp);
    pan.notifyAll({"Audio_In", "Pan +/-5"});
    for (auto _ : state) {
        a.process();
        b.process();
        mix.process();
        lpf.process();
        pan.process();
        benchmark::ClobberMemory();
    }
    countSamples(state, kBlock);
}

void thousandOscillators(benchmark::State& state) {
    nlohmann::json patch = {{"block_size", kBlock}, {"length", 2000000000}, {"modules", nlohmann::json::array()},
                            {"outputs", {"osc0:Wave.Out"}}};
    for (int i = 0; i < 1000; ++i)
        patch["modules"].push_back({{"id", "osc" + std::to_string(i)},
                                    {"plugin", "audio_osc_a"},
                                    {"pins", {{"Active", "ON"}, {"Waveform A", "Saw"}}}});
    const host::PatchSpec patchFile = host::parsePatch(patch.dump(), "thousand.json", ".");
    host::Engine engine(patchFile, locator());
    for (auto _ : state) engine.renderBlock([](const float* const* channels, int32_t) { benchmark::DoNotOptimize(channels[0]); });
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["report_peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    countSamples(state, kBlock);
}

// CHAINS oscillator -> filter -> panner chains (3 x CHAINS modules) as a patch file's text.
std::string chainPatch(int chains) {
    nlohmann::json patch = {{"block_size", 16}, {"length", 16}, {"modules", nlohmann::json::array()},
                            {"connections", nlohmann::json::array()}, {"outputs", {"p0:Left"}}};
    for (int i = 0; i < chains; ++i) {
        const std::string n = std::to_string(i);
        patch["modules"].push_back({{"id", "o" + n}, {"plugin", "audio_osc_a"}});
        patch["modules"].push_back({{"id", "f" + n}, {"plugin", "svar_filter_cascade"}});
        patch["modules"].push_back({{"id", "p" + n}, {"plugin", "panner"}});
        patch["connections"].push_back({{"from", "o" + n + ":Wave.Out"}, {"to", "f" + n + ":Audio_in"}});
        patch["connections"].push_back({{"from", "f" + n + ":Out"}, {"to", "p" + n + ":Audio_In"}});
    }
    return patch.dump();
}

// CHAINS sounding oscillator -> filter -> panner chains at block 256, one block per iteration, counted per
// module-sample: a patch ten times as large should cost the same per module, as long as its buffers are not what
// the time goes to.
void chainsRunning(benchmark::State& state, int chains) {
    nlohmann::json patch = nlohmann::json::parse(chainPatch(chains));
    patch["block_size"] = 256;
    patch["length"] = 2000000000;
    for (auto& module : patch["modules"]) {
        const std::string plugin = module["plugin"];
        if (plugin == "audio_osc_a") module["pins"] = {{"Active", "ON"}, {"Waveform A", "Saw"}};
        if (plugin == "svar_filter_cascade") module["pins"] = {{"Active", "ON"}, {"Cascade", "2"}};
    }
    host::Engine engine(host::parsePatch(patch.dump(), "chains.json", "."), locator());
    for (int i = 0; i < 4; ++i) engine.renderBlock([](const float* const*, int32_t) {});
    for (auto _ : state) engine.renderBlock([](const float* const* channels, int32_t) { benchmark::DoNotOptimize(channels[0]); });
    countSamples(state, int64_t{256} * 3 * chains);
}

// Set-up of a large patch: the file's text parsed, every module loaded, bound, opened, and all of it torn down
// again; a quarter of the modules beside it shows whether the cost grows linearly (a ratio near 0.25).
void setUpChains(benchmark::State& state, int chains) {
    const std::string text = chainPatch(chains);
    // CPU time, as every other row: on a loaded machine wall time mostly measures the others.
    auto cpuSeconds = [] {
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
    };
    double seconds = 0.0;
    for (auto _ : state) {
        const double start = cpuSeconds();
        {
            host::Engine engine(host::parsePatch(text, "chains.json", "."), locator());
            benchmark::DoNotOptimize(engine.length());
        }
        seconds += cpuSeconds() - start;
    }
    state.counters["report_set_up_ms"] = benchmark::Counter(1e3 * seconds, benchmark::Counter::kAvgIterations);
}

} // namespace

void registerHostBenchmarks() {
    registerBenchmark("host/set_up_12288_modules", "", [](benchmark::State& s) { setUpChains(s, 4096); });
    registerBenchmark("host/set_up_3072_modules", "host/set_up_12288_modules", [](benchmark::State& s) { setUpChains(s, 1024); });
    registerBenchmark("host/chain_1002_modules", "", [](benchmark::State& s) { chainsRunning(s, 334); });
    registerBenchmark("host/chain_10002_modules", "host/chain_1002_modules", [](benchmark::State& s) { chainsRunning(s, 3334); });
    registerBenchmark("host/five_routines_alone", "", fiveRoutinesAlone);
    registerBenchmark("host/five_module_patch", "host/five_routines_alone", fiveModulePatch);
    registerBenchmark("host/1000_oscillators", "", thousandOscillators);
}

} // namespace vx::bench
