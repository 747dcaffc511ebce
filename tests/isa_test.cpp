// The routines built for AVX2 and AVX-512 against the baseline ones: the same patch rendered by vxhost with
// VX_ISA=baseline, with VX_ISA=avx2 and with the widest set the processor offers gives the same samples bit for
// bit, for every routine that has a wide build (each mix and pan law, volume law, static and per-sample controls).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "isa.h"
#include "test_support.h"

namespace vx::test {
namespace {

TEST(Isa, WideRoutinesGiveTheBaselinesSamples) {
    const shell::Isa widest = shell::widestIsa();
    if (widest == shell::Isa::Baseline) GTEST_SKIP() << "no wider instruction set here: every render would be the baseline";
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
    auto render = [&](const std::string& isa) {
        const std::string out = temp.file(isa + ".wav");
        const CommandResult result = runCommand("VX_ISA=" + isa + " " + std::string(VX_TEST_VXHOST) + " render '" +
                                                temp.file("isa.json") + "' -o '" + out + "'");
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return readWavChannels(out);
    };
    const auto baseline = render("baseline");
    ASSERT_EQ(baseline.size(), 50u);
    std::vector<std::string> wide = {"avx2"};
    if (widest == shell::Isa::Avx512) wide.push_back("avx512"); // any other value leaves the widest set there is
    for (const std::string& isa : wide) {
        const auto samples = render(isa);
        ASSERT_EQ(samples.size(), baseline.size()) << isa;
        for (std::size_t c = 0; c < samples.size(); ++c)
            EXPECT_TRUE(samples[c] == baseline[c]) << isa << ", output " << patch["outputs"][c];
    }
}

} // namespace
} // namespace vx::test
