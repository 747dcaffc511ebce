// The routines built for AVX2 against the baseline ones: the same patch rendered by vxhost with the instruction set
// the processor offers and with VX_ISA=baseline gives the same samples bit for bit, for every routine that has a
// wide build (each mix and pan law, volume law, static and per-sample controls).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace vx::test {
namespace {

TEST(Isa, WideRoutinesGiveTheBaselinesSamples) {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "this processor has no AVX2: both renders would be the baseline";
#else
    GTEST_SKIP() << "no wide routines on this architecture";
#endif
    using json = nlohmann::json;
    json patch = {{"sample_rate", 44100}, {"block_size", 64}, {"length", 3000}, {"modules", json::array()},
                  {"connections", json::array()}, {"outputs", json::array()}};
    auto add = [&](json module) { patch["modules"].push_back(std::move(module)); };
    // Two saws at pitches whose increments are no short binary fractions, as the signals.
    add({{"id", "a"}, {"plugin", "audio_osc_a"}, {"pins", {{"Active", "ON"}, {"Waveform A", "Saw"}, {"Pitch", 4.1234567}}}});
    add({{"id", "b"}, {"plugin", "audio_osc_a"}, {"pins", {{"Active", "ON"}, {"Waveform A", "Square"}, {"Pitch", 5.3456789}}}});
    const json controls[] = {json(1.37), json{{"ramp", {-6.3, 6.1}}}}; // static, and per sample (past both ends)
    int n = 0;
    for (const char* law : {"Balanced", "Analogue", "Peak1", "Peak2", "Peak3"}) {
        for (const json& control : controls) {
            const std::string mix = "m" + std::to_string(n), pan = "p" + std::to_string(n);
            add({{"id", mix}, {"plugin", "x_mix"}, {"pins", {{"Mix Mode", law}, {"Mix +/-5", control}}}});
            patch["connections"].push_back({{"from", "a:Wave.Out"}, {"to", mix + ":Signal_A"}});
            patch["connections"].push_back({{"from", "b:Wave.Out"}, {"to", mix + ":Signal_B"}});
            patch["outputs"].push_back(mix + ":Out");
            for (const char* volume : {"Linear", "Analogue"}) {
                const std::string p = pan + volume;
                add({{"id", p}, {"plugin", "panner"},
                     {"pins", {{"Pan_Mode", law}, {"Volume Mode", volume}, {"Pan +/-5", control},
                               {"Volume", control.is_number() ? json(7.3) : json{{"ramp", {9.7, -2.1}}}}}}});
                patch["connections"].push_back({{"from", mix + ":Out"}, {"to", p + ":Audio_In"}});
                patch["outputs"].push_back(p + ":Left");
                patch["outputs"].push_back(p + ":Right");
            }
            ++n;
        }
    }
    TempFolder temp;
    temp.write("isa.json", patch.dump());
    const std::string render = "render '" + temp.file("isa.json") + "' -o '";
    const CommandResult wide = runVxhost(render + temp.file("wide.wav") + "'");
    ASSERT_EQ(wide.exitCode, 0) << wide.output;
    const CommandResult baseline = runCommand("VX_ISA=baseline " + std::string(VX_TEST_VXHOST) + " " + render +
                                              temp.file("baseline.wav") + "'");
    ASSERT_EQ(baseline.exitCode, 0) << baseline.output;
    const auto a = readWavChannels(temp.file("wide.wav")), b = readWavChannels(temp.file("baseline.wav"));
    ASSERT_EQ(a.size(), 50u);
    for (std::size_t c = 0; c < a.size(); ++c) EXPECT_TRUE(a[c] == b[c]) << "output " << patch["outputs"][c];
}

} // namespace
} // namespace vx::test
