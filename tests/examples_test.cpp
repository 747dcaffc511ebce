// Every example patch renders through vxhost into a file with one finite channel per output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace vx::test {
namespace {

// Runs the vxhost command on patch files and judges the WAV files it writes. Each test builds a
// command line, stops if the exit code is not zero, and reads the result back with readWavChannels
// as one vector of samples per channel. The patch JSON is parsed here as well, because it says
// whether the render needs a MIDI file, how many channels to expect and, through sectionChanges,
// where a click could occur. The README test cuts its patch out of the printed text, and the demo
// test compares two renders with each other.
TEST(Examples, EveryExamplePatchRenders) {
    const std::filesystem::path folder = std::filesystem::path(VX_TEST_SOURCE_DIR) / "examples";
    int rendered = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        // The iterator does not descend into subfolders, so patches in examples/tour are not
        // rendered here. The extension test also passes over tune.mid.
        if (entry.path().extension() != ".json") continue;
        TempFolder temp;
        const std::string out = temp.file("out.wav");
        std::ifstream file(entry.path());
        const nlohmann::json patch = nlohmann::json::parse(file);
        // A played patch plays the example tune.
        const std::string midi = patch.contains("midi") ? " --midi '" + (folder / "tune.mid").string() + "'" : "";
        const CommandResult result = runVxhost("render '" + entry.path().string() + "'" + midi + " -o '" + out + "'");
        ASSERT_EQ(result.exitCode, 0) << entry.path() << ": " << result.output;
        const auto channels = readWavChannels(out);
        ASSERT_EQ(channels.size(), patch["outputs"].size()) << entry.path();
        for (std::size_t c = 0; c < channels.size(); ++c) {
            float peak = 0.0f;
            for (float v : channels[c]) {
                ASSERT_TRUE(std::isfinite(v)) << entry.path() << " channel " << c;
                peak = std::max(peak, std::fabs(v));
            }
            // The peak starts at 0, so a channel without samples fails here too. The threshold
            // 0.01 lies 40 dB below full scale.
            EXPECT_GT(peak, 0.01f) << entry.path() << " channel " << c << " is silent";
        }
        ++rendered;
    }
    // With no patch in the folder the loop body would never run and the test would pass without
    // checking anything; this lower bound prevents that.
    EXPECT_GE(rendered, 4);
}

// The clocks at which a patch changes a static setting (every "at" entry after the first): where it goes from one
// section to the next.
std::vector<std::size_t> sectionChanges(const nlohmann::json& patch) {
    // The first element of each "at" entry is its clock. Entries at 0, 1000 and 2000 on one pin
    // and at 0 and 1000 on another collect 1000, 2000, 1000 and return 1000, 2000.
    std::vector<std::size_t> clocks;
    for (const auto& module : patch["modules"])
        if (module.contains("pins"))
            for (const auto& [pin, setting] : module["pins"].items())
                if (setting.is_object() && setting.contains("at"))
                    for (const auto& entry : setting["at"])
                        if (entry[0].get<std::size_t>() > 0) clocks.push_back(entry[0].get<std::size_t>());
    // std::unique drops only neighbouring duplicates, so the sort must come first. The click test
    // relies on both steps: a clock listed twice would be its own neighbour and leave an empty
    // stretch on one side.
    std::sort(clocks.begin(), clocks.end());
    clocks.erase(std::unique(clocks.begin(), clocks.end()), clocks.end());
    return clocks;
}

// What a listener meets in the examples and the tour: no sample within 1 dB of full scale, and no switch from one
// section to the next that steps further from one sample to the next than the waveform itself does on either side
// of it (the two samples after a switch count as the switch).
TEST(Examples, EveryExampleAndTourPatchStaysUnderMinusOneDbfsAndSwitchesWithoutAClick) {
    const std::filesystem::path examples = std::filesystem::path(VX_TEST_SOURCE_DIR) / "examples";
    // 10^(-1/20) is about 0.891, which is 1 dB below a full scale of 1.0.
    const float ceiling = std::pow(10.0f, -1.0f / 20.0f);
    int checked = 0;
    for (const std::filesystem::path& folder : {examples, examples / "tour"}) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().extension() != ".json") continue;
            SCOPED_TRACE(entry.path().string());
            TempFolder temp;
            std::ifstream file(entry.path());
            const nlohmann::json patch = nlohmann::json::parse(file);
            const std::string midi = patch.contains("midi") ? " --midi '" + (examples / "tune.mid").string() + "'" : "";
            const CommandResult result =
                runVxhost("render '" + entry.path().string() + "'" + midi + " -o '" + temp.file("out.wav") + "'");
            ASSERT_EQ(result.exitCode, 0) << result.output;
            const std::vector<std::size_t> changes = sectionChanges(patch);
            const auto channels = readWavChannels(temp.file("out.wav"));
            for (std::size_t c = 0; c < channels.size(); ++c) {
                const std::vector<float>& x = channels[c];
                float peak = 0.0f;
                for (float v : x) peak = std::max(peak, std::fabs(v));
                EXPECT_LT(peak, ceiling) << "channel " << c << " peaks at " << 20.0 * std::log10(peak) << " dBFS";
                auto largestStep = [&](std::size_t from, std::size_t to) { // over samples from .. to - 1
                    float largest = 0.0f;
                    // Index i stands for the step from sample i - 1 to i, hence the start at 1 or
                    // later. The end is cut to the channel's length, and an empty range gives 0.
                    for (std::size_t i = std::max<std::size_t>(from, 1); i < std::min(to, x.size()); ++i)
                        largest = std::max(largest, std::fabs(x[i] - x[i - 1]));
                    return largest;
                };
                // The clocks ascend, so the loop can stop at the first one past the end of the
                // render.
                for (std::size_t k = 0; k < changes.size() && changes[k] < x.size(); ++k) {
                    const std::size_t at = changes[k], before = k > 0 ? changes[k - 1] : 0;
                    const std::size_t after = k + 1 < changes.size() ? changes[k + 1] : x.size();
                    // The waveform's own steps are taken up to the neighbouring switches, leaving
                    // out the two samples after each so that a click there cannot raise the limit.
                    // With switches at 1000, 3000 and 5000, the one at 3000 is measured against
                    // steps 1002 to 2999 and 3002 to 4999.
                    const float own = std::max(largestStep(before + 2, at), largestStep(at + 2, after));
                    EXPECT_LE(largestStep(at, at + 2), own) << "channel " << c << ": a click at clock " << at;
                }
            }
            ++checked;
        }
    }
    // The count runs over both folders together.
    EXPECT_GE(checked, 9);
}

// The README's patch example runs as printed.
TEST(Examples, TheReadmesPatchExampleRendersAsPrinted) {
    std::ifstream readme(std::string(VX_TEST_SOURCE_DIR) + "/README.md");
    std::stringstream text;
    text << readme.rdbuf();
    const std::string all = text.str();
    // If the README cannot be opened the text stays empty, the heading is not found and the next
    // assertion stops the test.
    const std::size_t section = all.find("## Write a patch");
    ASSERT_NE(section, std::string::npos);
    // The 8 skips the opening fence itself: three backticks, "json" and the newline. The patch
    // then runs up to the next fence.
    const std::size_t start = all.find("```json\n", section) + 8, end = all.find("```", start);
    TempFolder temp;
    temp.write("p.json", all.substr(start, end - start));
    const CommandResult result = runVxhost("render '" + temp.file("p.json") + "' -o '" + temp.file("p.wav") + "'");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(readWavChannels(temp.file("p.wav")).size(), 2u);
}

TEST(Examples, DemoIsTheExamplePatchInStereo) {
    TempFolder temp;
    const CommandResult demo = runVxhost("demo -o '" + temp.file("demo.wav") + "'");
    ASSERT_EQ(demo.exitCode, 0) << demo.output;
    const CommandResult example = runVxhost("render '" + std::string(VX_TEST_SOURCE_DIR) + "/examples/demo.json' -o '" +
                                            temp.file("example.wav") + "'");
    ASSERT_EQ(example.exitCode, 0) << example.output;
    const auto a = readWavChannels(temp.file("demo.wav")), b = readWavChannels(temp.file("example.wav"));
    // Checked before the comparison, since two empty results would also be equal. The comparison
    // itself is exact, with no tolerance on any sample.
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a, b);
}

} // namespace
} // namespace vx::test
