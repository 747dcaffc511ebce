// The voice patch played by MIDI: 64 voices of oscillator -> filter (2 stages) -> panner at 48 kHz, all sounding
// (their real-time factor on one core), at host blocks of 16 and 1024 too, and all silent (asleep: what a voice
// costs while it is not played); 256 running voices on 1, 2 and 7 threads (wall time), and 2 and 7 engines of them
// apart on as many threads; and VX Voice itself, sixteen notes held in 64-frame periods (the share of a core).
#include <time.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_registry.h"
#include "bench_support.h"
#include "run/engine.h"
#include "modules/module_locator.h"
#ifdef VX_BENCH_LV2_BUNDLE
#include "voice_instrument.h"
#endif

namespace vx::bench {

namespace {

double processSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1.0e-9 * static_cast<double>(t.tv_nsec);
}

std::string voicePatch(bool sounding, int32_t block, int voiceCount = kVoices) {
    nlohmann::json patch = nlohmann::json::parse(R"json({
      "sample_rate": 48000, "block_size": 256, "length": 2000000000,
      "modules": [
        {"id": "osc", "plugin": "audio_osc_a", "pins": {"Waveform A": "Saw"}},
        {"id": "filter", "plugin": "svar_filter_cascade",
         "pins": {"Active": "ON", "Cascade": "2", "Res 0-10v": 5.0, "Cutoff (0-10v coeff)": 2.0}},
        {"id": "pan", "plugin": "panner"}],
      "connections": [{"from": "osc:Wave.Out", "to": "filter:Audio_in"}, {"from": "filter:Out", "to": "pan:Audio_In"}],
      "outputs": ["pan:Left", "pan:Right"],
      "midi": {"voices": {"count": 64, "modules": ["osc", "filter", "pan"]}, "note": "osc:Pitch",
               "gate": {"pin": "pan:Volume", "attack_ms": 5, "release_ms": 100, "volts": 1},
               "on_note": {"osc:Active": "ON"}, "on_silent": {"osc:Active": "OFF"}, "events": []}})json");
    patch["block_size"] = block;
    patch["midi"]["voices"]["count"] = voiceCount;
    // MIDI has 128 keys: past 128 voices, the oscillators run in every voice (the others unheard, gate closed).
    if (voiceCount > 128) {
        patch["midi"].erase("on_note");
        patch["midi"].erase("on_silent");
        patch["modules"][0]["pins"]["Active"] = "ON";
    }
    if (sounding)
        for (int v = 0; v < std::min(voiceCount, 128); ++v)
            patch["midi"]["events"].push_back({v, {0x90, voiceCount > 64 ? v : 36 + v, 100}});
    return patch.dump();
}

void voices(benchmark::State& state, bool sounding, int32_t block = kVoiceBlock, int voiceCount = kVoices, int threads = 1) {
    const host::PatchSpec patch = host::parsePatch(voicePatch(sounding, block, voiceCount), "voices.json", ".");
    host::Engine engine(patch, host::ModuleLocator({VX_BENCH_MODULE_DIR}));
    engine.setThreads(threads);
    float peak = 0.0f;
    auto sink = [&](const float* const* channels, int32_t frames) {
        for (int32_t i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(channels[0][i]));
    };
    for (int i = 0; i < 40 * kVoiceBlock / block; ++i) engine.renderBlock(sink); // past the attack; silent voices sleep
    if (sounding != (peak > 0.01f)) state.SkipWithError(sounding ? "the voices rendered no sound" : "silence sounded");
    const double cpuBefore = processSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    for (auto _ : state) engine.renderBlock([](const float* const* channels, int32_t) { benchmark::DoNotOptimize(channels[0]); });
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    countSamples(state, block);
    // With threads: the cores kept busy (CPU time of every thread over wall time).
    if (threads > 1) state.counters["report_cores_busy"] = (processSeconds() - cpuBefore) / wall;
    // Seconds of sound per second of one core.
    state.counters["report_realtime_factor"] =
        benchmark::Counter(block / kVoiceRate, benchmark::Counter::kIsIterationInvariantRate);
}

// N whole engines of the 256 voices, one on each of N threads, in wall time, counted together: what N threads of one
// process get from this machine at this moment with nothing shared, the ceiling of the threads rows beside them.
void apartEngines(benchmark::State& state, int count) {
    constexpr int kBlocks = 50; // per engine and iteration: starting the threads costs next to nothing beside them
    const host::PatchSpec patch = host::parsePatch(voicePatch(true, kVoiceBlock, 256), "voices.json", ".");
    std::vector<std::unique_ptr<host::Engine>> engines;
    for (int e = 0; e < count; ++e) engines.push_back(std::make_unique<host::Engine>(patch, host::ModuleLocator({VX_BENCH_MODULE_DIR})));
    auto render = [&](int e, int blocks) {
        for (int i = 0; i < blocks; ++i)
            engines[static_cast<std::size_t>(e)]->renderBlock([](const float* const* channels, int32_t) { benchmark::DoNotOptimize(channels[0]); });
    };
    for (int e = 0; e < count; ++e) render(e, 40); // past the attack, as voices() does
    for (auto _ : state) {
        std::vector<std::thread> others;
        for (int e = 1; e < count; ++e) others.emplace_back(render, e, kBlocks);
        render(0, kBlocks);
        for (std::thread& other : others) other.join();
    }
    countSamples(state, int64_t{count} * kBlocks * kVoiceBlock);
    state.counters["report_realtime_factor"] =
        benchmark::Counter(count * kBlocks * kVoiceBlock / kVoiceRate, benchmark::Counter::kIsIterationInvariantRate);
}

#ifdef VX_BENCH_LV2_BUNDLE
// VX Voice as a DAW runs it: 48 kHz, 64-frame periods, sixteen notes held (a chord over five octaves, velocity 100,
// past the attacks and decays), the defaults. Reports the share of one core it takes, in percent.
void instrument(benchmark::State& state) {
    constexpr uint32_t kPeriod = 64;
    lv2::VoiceInstrument voice(kVoiceRate, std::string(VX_BENCH_LV2_BUNDLE) + "/");
    std::vector<float> left(kPeriod), right(kPeriod);
    std::vector<host::MidiEvent> events;
    for (int k = 0; k < 16; ++k) events.push_back({0, 3, {0x90, static_cast<uint8_t>(36 + 4 * k), 100}});
    float peak = 0.0f;
    for (int i = 0; i < 750; ++i) { // one second
        voice.run(kPeriod, events, left.data(), right.data());
        events.clear();
        for (float v : left) peak = std::max(peak, std::fabs(v));
    }
    if (peak < 0.01f) state.SkipWithError("the instrument rendered no sound");
    for (auto _ : state) {
        voice.run(kPeriod, events, left.data(), right.data());
        benchmark::DoNotOptimize(left.data());
    }
    countSamples(state, kPeriod);
    state.counters["report_core_percent"] =
        benchmark::Counter(kPeriod / kVoiceRate / 100.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
#endif

} // namespace

void registerVoiceBenchmarks() {
#ifdef VX_BENCH_LV2_BUNDLE
    registerBenchmark("vx_voice/16_sounding_period_64", "", [](benchmark::State& s) { instrument(s); });
#endif
    // Against the hand-written fused loop of the same shape, and a Faust build of it.
    registerBenchmark("voice/64_sounding", "peer/fused_voice_loop_64", [](benchmark::State& s) { voices(s, true); },
                      "peer/faust_voices_64");
    // Against the sounding voices: the share of a sounding voice's cost that a silent one keeps.
    registerBenchmark("voice/64_silent", "voice/64_sounding", [](benchmark::State& s) { voices(s, false); });
    // Small host blocks against large ones (a JACK period of 16 against 1024): what the host adds per call.
    registerBenchmark("voice/64_sounding_block_1024", "", [](benchmark::State& s) { voices(s, true, 1024); });
    registerBenchmark("voice/64_sounding_block_16", "voice/64_sounding_block_1024", [](benchmark::State& s) { voices(s, true, 16); });
    // 256 running voices (128 keys held) on 1, 2 and 7 threads (render --threads), in wall time: each against one.
    registerBenchmark("voice/256_running_threads_1", "", [](benchmark::State& s) { voices(s, true, kVoiceBlock, 256, 1); }, "", true);
    registerBenchmark("voice/256_running_threads_2", "voice/256_running_threads_1",
                      [](benchmark::State& s) { voices(s, true, kVoiceBlock, 256, 2); }, "", true);
    registerBenchmark("voice/256_running_threads_7", "voice/256_running_threads_1",
                      [](benchmark::State& s) { voices(s, true, kVoiceBlock, 256, 7); }, "", true);
    // The same work apart: 2 and 7 engines on as many threads, against one (what the machine allows the rows above).
    registerBenchmark("voice/256_running_apart_2", "voice/256_running_threads_1",
                      [](benchmark::State& s) { apartEngines(s, 2); }, "", true);
    registerBenchmark("voice/256_running_apart_7", "voice/256_running_threads_1",
                      [](benchmark::State& s) { apartEngines(s, 7); }, "", true);
}

} // namespace vx::bench
