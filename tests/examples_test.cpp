// Every example patch renders through vxhost into a file with one finite channel per output.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace vx::test {
namespace {

TEST(Examples, EveryExamplePatchRenders) {
    const std::filesystem::path folder = std::filesystem::path(VX_TEST_SOURCE_DIR) / "examples";
    int rendered = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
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
            EXPECT_GT(peak, 0.01f) << entry.path() << " channel " << c << " is silent";
        }
        ++rendered;
    }
    EXPECT_GE(rendered, 4);
}

// The README's patch example runs as printed.
TEST(Examples, TheReadmesPatchExampleRendersAsPrinted) {
    std::ifstream readme(std::string(VX_TEST_SOURCE_DIR) + "/README.md");
    std::stringstream text;
    text << readme.rdbuf();
    const std::string all = text.str();
    const std::size_t section = all.find("## Write a patch");
    ASSERT_NE(section, std::string::npos);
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
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a, b);
}

} // namespace
} // namespace vx::test
