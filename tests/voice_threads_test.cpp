// The MIDI voices rendered on several threads: the WAV file and the trace must be the very bytes one thread
// writes, whatever the number of threads and however the system schedules them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>

#include <xmmintrin.h>

#include "files/trace_writer.h"
#include "run/engine.h"
#include "test_support.h"

namespace vx::test {
namespace {

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// 64 voices between shared modules: a slow oscillator into every voice's filter cutoff (a shared module before the
// voices), and a mixer summing every voice's panner (after them), which hears each voice's output-state reports.
// 96 staggered notes, so every voice sounds, some are stolen, and voices fall silent and sleep at any clock.
std::string sixtyFourVoices() {
    std::vector<std::array<int, 4>> messages; // clock, status, note, velocity
    for (int i = 0; i < 96; ++i) {
        const int on = 37 * i + (i % 5) * 11;
        const int note = 36 + (i * 7) % 48;
        messages.push_back({on, 144, note, 40 + i % 80});
        if (i % 3 != 0) messages.push_back({on + 900 + 17 * (i % 9), 128, note, 0});
    }
    std::stable_sort(messages.begin(), messages.end(), [](const auto& a, const auto& b) { return a[0] < b[0]; });
    std::ostringstream events;
    for (const auto& m : messages)
        events << (&m == &messages.front() ? "" : ", ") << "[" << m[0] << ", [" << m[1] << ", " << m[2] << ", " << m[3] << "]]";
    return R"json({
  "sample_rate": 48000, "block_size": 100, "length": 9000,
  "modules": [
    {"id": "lfo", "plugin": "audio_osc_a", "pins": {"Active": "ON", "Pitch": -2, "Waveform A": "Triangle"}},
    {"id": "osc", "plugin": "audio_osc_a", "pins": {"Waveform A": "Saw"}},
    {"id": "filter", "plugin": "svar_filter_cascade", "pins": {"Active": "ON", "Filter Choice": "Lpf", "Res 0-10v": 4}},
    {"id": "pan", "plugin": "panner", "pins": {"Pan_Mode": "Analogue"}},
    {"id": "bus", "plugin": "x_mix", "pins": {"Mix +/-5": 1.5}}
  ],
  "connections": [
    {"from": "lfo:Wave.Out", "to": "filter:Cutoff (0-10v coeff)"},
    {"from": "osc:Wave.Out", "to": "filter:Audio_in"},
    {"from": "filter:Out", "to": "pan:Audio_In"},
    {"from": "pan:Left", "to": "bus:Signal_A"},
    {"from": "pan:Right", "to": "bus:Signal_B"}
  ],
  "outputs": ["bus:Out", "pan:Left"],
  "midi": {
    "voices": {"count": 64, "modules": ["osc", "filter", "pan"]},
    "note": "osc:Pitch",
    "gate": {"pin": "pan:Volume", "attack_ms": 2, "release_ms": 6, "volts": 2},
    "on_note": {"osc:Active": "ON"},
    "on_silent": {"osc:Active": "OFF"},
    "events": [)json" + events.str() + R"json(]
  }
})json";
}

TEST(VoiceThreads, EveryThreadCountWritesTheBytesOfOneThread) {
    TempFolder temp;
    temp.write("sixty_four.json", sixtyFourVoices());
    const std::string examples = std::string(VX_TEST_SOURCE_DIR) + "/examples/";
    const struct {
        const char* what;
        std::string arguments;
    } patches[] = {
        {"the voice example and its tune", "'" + examples + "voice.json' --midi '" + examples + "tune.mid'"},
        {"64 voices between shared modules", "'" + temp.file("sixty_four.json") + "'"},
        {"64 voices, one-sample blocks", "'" + temp.file("sixty_four.json") + "' --block 1 --length 1500"},
    };
    for (const auto& patch : patches) {
        std::string wav, trace;
        for (int threads : {1, 2, 3, 7}) {
            SCOPED_TRACE(std::string(patch.what) + ", " + std::to_string(threads) + " threads");
            const std::string name = "out" + std::to_string(threads);
            const CommandResult run = runVxhost("render " + patch.arguments + " --threads " + std::to_string(threads) +
                                                " -o '" + temp.file(name + ".wav") + "' --trace '" + temp.file(name + ".jsonl") + "'");
            ASSERT_EQ(run.exitCode, 0) << run.output;
            const std::string thisWav = fileBytes(temp.file(name + ".wav"));
            const std::string thisTrace = fileBytes(temp.file(name + ".jsonl"));
            if (threads == 1) {
                wav = thisWav;
                trace = thisTrace;
                // The voices must really meet the shared modules: reports from voices reach the mixer.
                ASSERT_NE(trace.find("\"event\":\"output_state\""), std::string::npos);
                continue;
            }
            EXPECT_TRUE(thisWav == wav) << "the samples differ from one thread's";
            EXPECT_TRUE(thisTrace == trace) << "the trace differs from one thread's";
        }
    }
}

// A host may run its audio thread with flush-to-zero and denormals-are-zero on (most DAWs do): the workers must
// compute in the caller's mode, or their voices' quiet tails come out otherwise than on one thread.
TEST(VoiceThreads, TheWorkersComputeInTheCallersFloatingPointMode) {
    // 64 mixers, each streaming values below the normal range (1e-38 V is 1e-39 as a sample), for long enough that
    // every thread takes voices.
    std::string events;
    for (int v = 0; v < 64; ++v) events += (v ? ", [" : "[") + std::to_string(v) + ", [144, " + std::to_string(36 + v) + ", 100]]";
    const host::PatchSpec patch = host::parsePatch(R"json({
      "sample_rate": 48000, "block_size": 256, "length": 96000,
      "modules": [{"id": "m", "plugin": "x_mix", "pins": {"Signal_A": {"ramp": [1e-38, 2e-38]}, "Mix +/-5": -5}}],
      "outputs": ["m:Out"],
      "midi": {"voices": {"count": 64, "modules": ["m"]}, "note": "m:Signal_B", "events": [)json" + events + "]}}",
                                                   "denormal.json", ".");
    auto render = [&](int threads, bool flushToZero) {
        // The mode is set after the workers started (they would take it at their start otherwise), as an audio
        // thread of a host's sets it.
        host::Engine engine(patch, host::ModuleLocator({VX_TEST_MODULE_DIR}));
        engine.setThreads(threads);
        const unsigned saved = _mm_getcsr();
        if (flushToZero) _mm_setcsr(saved | 0x8040);
        std::vector<float> samples;
        engine.render([&](const float* const* channels, int32_t frames) {
            for (int c = 0; c < engine.channelCount(); ++c) samples.insert(samples.end(), channels[c], channels[c] + frames);
        });
        _mm_setcsr(saved);
        return samples;
    };
    const std::vector<float> flushed = render(1, true);
    ASSERT_NE(flushed, render(1, false)) << "the fixture must reach numbers below the normal range";
    EXPECT_EQ(render(3, true), flushed);
}

// A plug-in changes the threads in use as it plays (VX Voice's Threads control), any block to any count, one thread
// among them (the scheduler's own path, the reports and trace lines straight on), with the workers paced as live
// play paces them and idle long enough now and then to take the paced sleep: the samples and the trace stay one
// thread's.
TEST(VoiceThreads, TheThreadsInUseMayChangeBetweenAnyTwoBlocks) {
    const host::PatchSpec patch = host::parsePatch(sixtyFourVoices(), "sixty_four.json", ".");
    struct Sink : host::TraceSink {
        std::string text;
        void write(const char* data, std::size_t size) override { text.append(data, size); }
    };
    auto render = [&](const std::vector<int>& inUse) {
        Sink sink;
        host::TraceWriter trace(sink);
        host::Engine engine(patch, host::ModuleLocator({VX_TEST_MODULE_DIR}), {}, &trace);
        engine.setThreads(4);
        engine.paceThreads(0.0005);
        std::vector<float> samples;
        const host::Scheduler::BlockSink keep = [&](const float* const* channels, int32_t frames) {
            for (int c = 0; c < engine.channelCount(); ++c) samples.insert(samples.end(), channels[c], channels[c] + frames);
        };
        for (std::size_t block = 0;; ++block) {
            engine.useThreads(inUse[block % inUse.size()]);
            if (block % 10 == 9) std::this_thread::sleep_for(std::chrono::microseconds(700));
            if (!engine.renderBlock(keep)) break;
        }
        return std::make_pair(samples, sink.text);
    };
    (void)render({1}); // the first engine of the process fills the shared tables; every render below traces them alike
    const auto one = render({1});
    ASSERT_NE(one.second.find("\"event\":\"output_state\""), std::string::npos);
    for (const std::vector<int>& inUse : {std::vector<int>{4}, {1, 4, 2, 1, 3, 4, 4, 1, 2}}) {
        const auto threaded = render(inUse);
        EXPECT_TRUE(threaded.first == one.first) << "the samples differ from one thread's";
        EXPECT_TRUE(threaded.second == one.second) << "the trace differs from one thread's";
    }
}

} // namespace
} // namespace vx::test
