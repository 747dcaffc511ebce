// The worst cases docs/measurements.md publishes hold: each is rendered again through vxhost and measured the way
// the figures were, and the README quotes the same figures.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "alias_measure.h"
#include "test_support.h"

namespace vx::test {
namespace {

std::string readText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

struct WorstCase {
    int rate;
    std::string plugin;
    double published; // dB
    std::string waveform;
    double hz;
};

// The rows of the worst-case table: | RATE Hz | EXACT | WAVEFORM at HZ Hz | HQ | WAVEFORM at HZ Hz |
std::vector<WorstCase> publishedWorstCases(const std::string& measurements) {
    const std::regex row(R"(\| (\d+) Hz \| (-?[\d.]+) \| ([A-Za-z0-9 ]+) at ([\d.]+) Hz \| (-?[\d.]+) \| ([A-Za-z0-9 ]+) at ([\d.]+) Hz \|)");
    std::vector<WorstCase> cases;
    for (auto it = std::sregex_iterator(measurements.begin(), measurements.end(), row); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        const int rate = std::stoi(m[1]);
        cases.push_back({rate, "audio_osc_a", std::stod(m[2]), m[3], std::stod(m[4])});
        cases.push_back({rate, "audio_osc_a_hq", std::stod(m[5]), m[6], std::stod(m[7])});
    }
    return cases;
}

TEST(WorstCases, PublishedFiguresHold) {
    const std::string measurements = readText(std::string(VX_TEST_SOURCE_DIR) + "/docs/measurements.md");
    const std::string readme = readText(std::string(VX_TEST_SOURCE_DIR) + "/README.md");
    const std::vector<WorstCase> cases = publishedWorstCases(measurements);
    ASSERT_EQ(cases.size(), 4u) << "the worst-case table of docs/measurements.md: one row per rate";
    constexpr std::size_t kSkip = 1024, kPoints = 1 << 17;
    for (const WorstCase& c : cases) {
        SCOPED_TRACE(c.plugin + ", " + c.waveform + " at " + std::to_string(c.hz) + " Hz, " + std::to_string(c.rate));
        const nlohmann::json patch = {
            {"sample_rate", c.rate},
            {"length", kSkip + kPoints},
            {"modules", {{{"id", "osc"}, {"plugin", c.plugin},
                          {"pins", {{"Active", "ON"}, {"Waveform A", c.waveform}, {"Pitch Mode", "Hz"}, {"Pitch", c.hz}}}}}},
            {"outputs", {"osc:Wave.Out"}}};
        TempFolder temp;
        temp.write("p.json", patch.dump());
        const CommandResult result = runVxhost("render '" + temp.file("p.json") + "' -o '" + temp.file("p.wav") + "'");
        ASSERT_EQ(result.exitCode, 0) << result.output;
        const std::vector<std::vector<float>> channels = readWavChannels(temp.file("p.wav"));
        ASSERT_EQ(channels.size(), 1u);
        const double measured = aliasToSignalDb(channels[0], kSkip, kPoints, c.rate, c.hz);
        // The figures are printed to 0.1 dB from the same measurement; a published figure more than 1 dB better
        // than what the build gives is false.
        EXPECT_LE(measured, c.published + 1.0) << "published " << c.published << " dB";
        std::ostringstream figure;
        figure.setf(std::ios::fixed);
        figure.precision(1);
        figure << c.published << " dB";
        EXPECT_NE(readme.find(figure.str()), std::string::npos) << "the README does not quote " << figure.str();
    }
}

} // namespace
} // namespace vx::test
