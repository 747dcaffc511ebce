// The dual, width and phase-distortion modes against their formulas, under each phase step, and the phase
// carried across a change of mode.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <numbers>
#include <tuple>

#include "osc_reference.h"
#include "test_support.h"

namespace vx::test {
namespace {

constexpr double kRate = 44100.0;

// The Khz scale the module uses: 1 / (rate x 0.0001), rounded to float.
double osc_khz_scale() { return static_cast<float>(1.0 / (kRate * 0.0001)); }
// Pitch 5 V sits exactly on a table octave: the increment is float(13.75 Hz / rate) x 2^5.
const double kIncrement = static_cast<float>(13.75 / kRate) * 32.0;
constexpr int32_t kLength = 200;
// Reads of 512-point tables against the same reads of the exact tables, two of them summed.
constexpr double kTolerance = 2e-5;

enum Mode : int16_t { kSingle, kDualPlus, kDualMinus, kWidthPlus, kWidthMinus, kPhaseDist, kPhaseDistExt };
enum Wave : int16_t { kSine = 0, kSaw = 1, kSquare = 5, kTriangle = 6, kCluster2 = 10 };

struct Setting {
    int16_t mode;
    int16_t a, b;
    float m;
    int16_t harmonicsA = 255, harmonicsB = 255;
    int16_t limitFreq = 1;
    float freqLimit = 2000.0f;
};

// Renders kLength samples at 5 V in the given variant: "block" (static pitch), "oct" (streaming, Oct) or
// "lin" (streaming, Khz at the same frequency), in calls of the lengths in `pieces` taken in turn (empty: one
// call). With `modStreams` the phase input is a stream of slowly rising values from m on.
std::vector<float> render(const OscVariant& build, const Setting& s, const std::string& variant = "block",
                          std::vector<int32_t> pieces = {}, bool modStreams = false) {
    Rig rig(build.deliverable, kLength);
    rig.setList("Active", 1);
    rig.setList("Wave Mode", s.mode);
    rig.setList("Waveform A", s.a);
    rig.setList("Waveform B", s.b);
    rig.setList("Harmonics A", s.harmonicsA);
    rig.setList("Harmonics B", s.harmonicsB);
    rig.setList("Limit Freq?", s.limitFreq);
    rig.fill("Freq Limit (Hz)", s.freqLimit);
    rig.fill("Phase/Width/Depth +/-10", s.m);
    std::vector<std::string> streaming;
    if (variant == "lin") {
        rig.setList("Pitch Mode", 1);
        rig.fill("Pitch", static_cast<float>(kIncrement / osc_khz_scale()));
    }
    if (variant != "block") streaming.push_back("Pitch");
    if (modStreams) {
        auto& mod = rig.buffer("Phase/Width/Depth +/-10");
        for (int32_t i = 0; i < kLength; ++i) mod[i] = s.m + 0.0013f * i;
        streaming.push_back("Phase/Width/Depth +/-10");
    }
    rig.notifyAll(streaming);
    if (pieces.empty()) pieces = {kLength};
    for (int32_t at = 0, k = 0; at < kLength; ++k) {
        const int32_t n = std::min(pieces[k % pieces.size()], kLength - at);
        rig.process(at, n, at);
        at += n;
    }
    return rig.buffer("Wave.Out");
}

double lookup(int points, int wave, int harmonics, double x) {
    static std::map<std::tuple<int, int, int>, std::vector<double>> cache;
    auto& table = cache[{points, wave, harmonics}];
    if (table.empty()) table = referenceTable(wave, harmonics, points);
    return referenceLookup(table, x);
}

// Every test runs over both builds of the oscillator: the same modes over tables of either length.
class OscModes : public ::testing::TestWithParam<OscVariant> {};

TEST_P(OscModes, OutputsFollowTheirFormulas) {
    const OscVariant& build = GetParam();
    const int P = build.points;
    auto lookup = [P](int wave, int harmonics, double x) { return vx::test::lookup(P, wave, harmonics, x); };
    using Formula = std::function<double(double phase)>;
    struct Case {
        const char* what;
        Setting setting;
        Formula expected;
    };
    const double twoPi = 2.0 * std::numbers::pi;
    const std::vector<Case> cases = {
        {"Dual- of identical waveforms at m = 0 is silence", {kDualMinus, kSaw, kSaw, 0.0f}, [](double) { return 0.0; }},
        {"Dual+ of two sines is sin(2 pi (phase + m))", {kDualPlus, kSine, kSine, 0.1f},
         [=](double p) { return std::sin(twoPi * (p + 0.1f)); }},
        {"Dual Width- of two sines at m = 0.5 is sin(2 pi phase)", {kWidthMinus, kSine, kSine, 0.5f},
         [=](double p) { return std::sin(twoPi * p); }},
        {"Dual Width- of one waveform shifted a whole cycle is silence", {kWidthMinus, kCluster2, kCluster2, 1.0f},
         [](double) { return 0.0; }},
        {"Dual Width+ adds B shifted by m", {kWidthPlus, kSaw, kSquare, 0.3f},
         [=](double p) { return lookup(kSaw, 45, p) + lookup(kSquare, 45, p + 0.3f); }},
        {"PhaseDist A at m = 0 is A alone", {kPhaseDist, kTriangle, kCluster2, 0.0f, 255, 3},
         [=](double p) { return lookup(kTriangle, 45, p); }},
        {"PhaseDist A by a sine at m = 1 swings half a cycle", {kPhaseDist, kSaw, kSine, 1.0f},
         [=](double p) { return lookup(kSaw, 45, p + 0.5 * std::sin(twoPi * p)); }},
        {"Harmonics B = 1 with the limit OFF", {kDualPlus, kSaw, kSaw, 0.0f, 255, 0, 0},
         [=](double p) { return lookup(kSaw, 256, p) + lookup(kSaw, 1, p); }},
        {"above the frequency limit both play one harmonic", {kDualMinus, kSaw, kSquare, 0.0f, 255, 255, 1, 30.0f},
         [=](double p) { return lookup(kSaw, 1, p) - lookup(kSquare, 1, p); }},
    };
    for (const Case& c : cases) {
        for (const char* variant : {"block", "oct", "lin"}) {
            const std::vector<float> out = render(build, c.setting, variant);
            for (int i = 0; i < kLength; ++i) {
                // The Khz increment is the float scale times the float pitch: a few ulps off the Oct one.
                const double tolerance = std::string(variant) == "lin" ? 1e-4 : kTolerance;
                ASSERT_NEAR(out[i], c.expected(i * kIncrement), tolerance) << c.what << " (" << variant << ") sample " << i;
            }
        }
    }
}

TEST_P(OscModes, WidthModesAtZeroEqualTheDualModesAndPiecesEqualTheWhole) {
    const OscVariant& build = GetParam();
    for (const auto& [width, dual] : {std::pair{kWidthPlus, kDualPlus}, std::pair{kWidthMinus, kDualMinus}}) {
        const Setting w{width, kSaw, kSquare, 0.0f}, d{dual, kSaw, kSquare, 0.0f};
        const auto a = render(build, w), b = render(build, d);
        for (int i = 0; i < kLength; ++i) ASSERT_NEAR(a[i], b[i], 1e-7) << "mode " << width << " sample " << i;
    }
    for (int16_t mode : {kSingle, kDualPlus, kDualMinus, kWidthPlus, kWidthMinus, kPhaseDist}) {
        const Setting s{mode, kSaw, kTriangle, 0.2f};
        const auto whole = render(build, s, "oct"), pieces = render(build, s, "oct", {28});
        for (int i = 0; i < kLength; ++i) ASSERT_NEAR(whole[i], pieces[i], 1e-6) << "mode " << mode << " sample " << i;
    }
}

// At a pitch whose increment is no short binary fraction, the Block routines' four accumulators round on their own:
// the phase is the one-by-one sum only up to rounding, so calls of other lengths agree to a few parts in 10^7, not
// bit for bit; the per-sample variants accumulate one by one and agree exactly.
TEST_P(OscModes, BlockPhaseSumsAgreeUpToRoundingAtAnAwkwardPitch) {
    auto renderAt = [this](const char* variant, std::vector<int32_t> pieces) {
        Rig rig(GetParam().deliverable, kLength);
        rig.setList("Active", 1);
        rig.setList("Waveform A", kSaw);
        rig.fill("Pitch", 0.41234567f); // 4.1234567 V
        rig.notifyAll(std::string(variant) == "oct" ? std::vector<std::string>{"Pitch"} : std::vector<std::string>{});
        for (int32_t at = 0, k = 0; at < kLength; ++k) {
            const int32_t n = std::min(pieces[k % pieces.size()], kLength - at);
            rig.process(at, n, at);
            at += n;
        }
        return rig.buffer("Wave.Out");
    };
    const auto whole = renderAt("block", {kLength}), pieces = renderAt("block", {1, 5, 7, 64});
    for (int i = 0; i < kLength; ++i) ASSERT_NEAR(whole[i], pieces[i], 2e-6) << "sample " << i;
    EXPECT_EQ(renderAt("oct", {kLength}), renderAt("oct", {1, 5, 7, 64}));
}

// Short calls and odd samples take the one-position reads where long calls read two positions at once: every
// mode, phase step and kind of phase input gives the same samples in calls of 1, 5 and 7 as in one call.
TEST_P(OscModes, EveryModeInCallsOfOneFiveAndSevenEqualsTheWhole) {
    const OscVariant& build = GetParam();
    for (int16_t mode : {kSingle, kDualPlus, kDualMinus, kWidthPlus, kWidthMinus, kPhaseDist, kPhaseDistExt}) {
        for (const char* variant : {"block", "oct", "lin"}) {
            for (bool modStreams : {false, true}) {
                if (mode == kPhaseDistExt && !modStreams) continue; // a static phase alone is DC
                const Setting s{mode, kSaw, kTriangle, 0.2f};
                const auto whole = render(build, s, variant, {}, modStreams);
                const auto pieces = render(build, s, variant, {1, 5, 7}, modStreams);
                for (int i = 0; i < kLength; ++i)
                    ASSERT_NEAR(whole[i], pieces[i], 1e-6) << "mode " << mode << " (" << variant << ", phase input "
                                                           << (modStreams ? "streaming" : "static") << ") sample " << i;
            }
        }
    }
}

TEST_P(OscModes, ChangingModeContinuesThePhase) {
    Rig rig(GetParam().deliverable, 64);
    rig.setList("Active", 1);
    rig.setList("Wave Mode", kDualPlus);
    rig.notifyAll();
    rig.process(0, 20, 0);
    for (int16_t mode : {kWidthMinus, kPhaseDist, kSingle}) {
        rig.setList("Wave Mode", mode);
        rig.notify("Wave Mode", VX_PIN_CHANGED, 20, 20);
    }
    rig.process(20, 44, 20);
    const auto& out = rig.buffer("Wave.Out");
    for (int i = 0; i < 64; ++i) {
        const double sine = std::sin(2.0 * std::numbers::pi * i * kIncrement);
        ASSERT_NEAR(out[i], i < 20 ? sine : 0.5 * sine, 2e-5) << i; // Dual+ of two sines, then Single
    }
}

INSTANTIATE_TEST_SUITE_P(BothBuilds, OscModes, ::testing::ValuesIn(kOscVariants),
                         [](const auto& info) { return std::string(info.param.deliverable); });

} // namespace
} // namespace vx::test
