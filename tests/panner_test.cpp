// The panner through the host API: the laws with both volume laws, in the static and the per-sample branch;
// silence that stays static while the pan moves; the switch to per-sample gains at a notification.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "law_reference.h"
#include "test_support.h"

namespace vx::test {
namespace {

// Indexed by the Pan_Mode value, so the order follows that pin's list text. The names appear only
// in failure traces.
const char* kLawNames[] = {"Balanced", "Analogue", "Peak1", "Peak2", "Peak3"};

// Rows are filled by position, so the field order matters. The expected gains already include the
// volume and are kept in double, so that input times gain is rounded to float just once, at the
// comparison.
struct PanCase {
    int16_t law;   // -1: every law
    int16_t volumeMode; // 0 Linear, 1 Analogue
    float volume;  // sample value
    float pan;     // sample value
    double left, right; // gain of the input on each side
};

// Five rows for each of the 5 laws in both volume modes, plus two off-centre rows: 52 cases. The
// hard ends, -0.5 and 0.5, give the same gains under every law, so the laws differ only in the
// centre row and the last two.
std::vector<PanCase> panCases() {
    std::vector<PanCase> cases;
    for (int16_t law = 0; law < 5; ++law) {
        for (int16_t mode = 0; mode < 2; ++mode) {
            cases.push_back({law, mode, 1.0f, -0.5f, 1.0, 0.0});
            cases.push_back({law, mode, 1.0f, 0.5f, 0.0, 1.0});
            // Linear keeps the sign of a negative volume, so -1 inverts the signal; Analogue
            // squares it, and (-1)(-1) = 1 leaves the signal upright.
            cases.push_back({law, mode, -1.0f, -0.5f, mode == 0 ? -1.0 : 1.0, 0.0});
            // A volume of 0.5 passes 0.5 in Linear and 0.5 * 0.5 = 0.25 in Analogue.
            cases.push_back({law, mode, 0.5f, 0.5f, 0.0, mode == 0 ? 0.5 : 0.25});
            const double centre = law == 0 ? 0.5 : law == 1 ? 0.75 : 1.0; // Balanced, Analogue, the Peak laws
            cases.push_back({law, mode, 0.5f, 0.0f, centre * (mode == 0 ? 0.5 : 0.25), centre * (mode == 0 ? 0.5 : 0.25)});
        }
    }
    // Balanced, volume 1: the right gain is 0.25 + 0.5 = 0.75 and the left takes the remainder,
    // 0.25.
    cases.push_back({0, 0, 1.0f, 0.25f, 0.25, 0.75});
    // Peak2 with a squared volume of 0.25. The side panned towards keeps the full 0.25; the other
    // has a law gain of 0.25 as well, where Peak1 would give 1 - 2 * 0.25 = 0.5, so it ends at
    // 0.0625.
    cases.push_back({3, 1, 0.5f, 0.25f, 0.25 * 0.25, 0.25});
    return cases;
}

// Runs the same table through either branch. The control buffers are constant in both runs; only
// the pins announced as streaming differ, so both branches must reach the same samples. The
// controls are short binary fractions, which keeps the gains exact whatever the order of
// multiplication.
void expectPanGains(bool perSample) {
    const std::vector<float> input = {0.8f, -0.4f, 0.125f, 1.0f};
    for (const PanCase& c : panCases()) {
        // A new rig for each case keeps a gain or routine chosen for one row from reaching the
        // next.
        Rig rig("panner", 4);
        rig.buffer("Audio_In") = input;
        rig.fill("Volume", c.volume);
        rig.fill("Pan +/-5", c.pan);
        rig.setList("Pan_Mode", c.law);
        rig.setList("Volume Mode", c.volumeMode);
        // The names listed are the pins announced as streaming; the rest are announced as static.
        // Values and lists are set beforehand, so the notifications find the final settings.
        rig.notifyAll(perSample ? std::vector<std::string>{"Audio_In", "Volume", "Pan +/-5"}
                                : std::vector<std::string>{"Audio_In"});
        rig.process(0, 4, 0);
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(std::string(kLawNames[c.law]) + (c.volumeMode ? " Analogue" : " Linear") + " volume " +
                         std::to_string(c.volume) + " pan " + std::to_string(c.pan) + " sample " + std::to_string(i));
            // Exact equality is intended: the product is formed in double and rounded once. A
            // negative input times a zero gain gives -0.0, which compares equal to 0.0.
            EXPECT_EQ(rig.buffer("Left")[i], static_cast<float>(input[i] * c.left));
            EXPECT_EQ(rig.buffer("Right")[i], static_cast<float>(input[i] * c.right));
        }
    }
}

TEST(Panner, LawsAndVolumeLawsInTheStaticBranch) { expectPanGains(false); }
TEST(Panner, LawsAndVolumeLawsInThePerSampleBranch) { expectPanGains(true); }

// A volume and pans whose gains are no short binary fractions. Static: the side gains (law gain times volume, or
// volume squared) are formed once in double and every sample is rounded once. Per sample: the scaled signal
// s = x v (or v^2 x) times each law gain, Balanced as c s on the right and s - c s on the left.
TEST(Panner, AwkwardValuesKeepTheirGainsInDouble) {
    const std::vector<float> input = {0.1f, 0.7f, -0.3f, 0.9f};
    const float volume = 0.033f;
    for (bool perSample : {false, true}) {
        // Pans on both sides of the centre, so that each output is in turn the nearer and the
        // farther side.
        for (float pan : {0.01f, -0.01f, 0.1f, -0.23f}) {
            for (int16_t law = 0; law < 5; ++law) {
                for (int16_t mode = 0; mode < 2; ++mode) {
                    Rig rig("panner", 4);
                    rig.buffer("Audio_In") = input;
                    rig.fill("Volume", volume);
                    rig.fill("Pan +/-5", pan);
                    rig.setList("Pan_Mode", law);
                    rig.setList("Volume Mode", mode);
                    rig.notifyAll(perSample ? std::vector<std::string>{"Audio_In", "Volume", "Pan +/-5"}
                                            : std::vector<std::string>{"Audio_In"});
                    rig.process(0, 4, 0);
                    const LawGains g = referenceLawGains(law, pan);
                    // The square is formed in double; squaring 0.033f in float would round once
                    // more and could change the last bit of an output.
                    const double v = volume, w = mode == 0 ? v : v * v;
                    for (int i = 0; i < 4; ++i) {
                        const double x = input[i];
                        // The brackets matter: law gain and volume become one factor before the
                        // sample is multiplied in. Another grouping may round differently in
                        // double, and that can now and then tip the float result.
                        double left = x * (g.a * w), right = x * (g.b * w);
                        if (perSample) {
                            // Here the volume meets the sample before the law gain does, the
                            // reverse of the static order above.
                            const double s = mode == 0 ? x * v : (v * v) * x;
                            // Balanced computes the right side first, because the left is what
                            // remains of s. At pan -0.23 the right gets about 0.27 s and the left
                            // about 0.73 s. The cast makes the addition of 0.5 happen in double,
                            // where the low bits of the pan survive.
                            right = law == 0 ? (static_cast<double>(pan) + 0.5) * s : g.b * s;
                            left = law == 0 ? s - right : g.a * s;
                        }
                        SCOPED_TRACE(std::string(kLawNames[law]) + (mode ? " Analogue" : " Linear") + " pan " +
                                     std::to_string(pan) + (perSample ? " per sample" : " static") + " sample " +
                                     std::to_string(i));
                        EXPECT_EQ(rig.buffer("Left")[i], static_cast<float>(left));
                        EXPECT_EQ(rig.buffer("Right")[i], static_cast<float>(right));
                    }
                }
            }
        }
    }
}

TEST(Panner, DescribesItsSevenPinsExactly) {
    // A null text means that the pin must supply none, which is not the same as an empty text.
    struct Row {
        const char* name;
        int32_t direction, datatype;
        const char* defaultText;
        const char* listOrRange;
        int32_t flags;
    };
    // The order is part of what is checked: row i is compared with the pin at index i. The volume
    // text "10.00" stands for a sample value of 1.0.
    const Row expected[] = {
        {"Audio_In", DR_IN, DT_FSAMPLE, "0", nullptr, 0x200},
        {"Volume", DR_IN, DT_FSAMPLE, "10.00", nullptr, 0},
        {"Pan +/-5", DR_IN, DT_FSAMPLE, "0.00", "5,-5,5,-5", 0},
        {"Left", DR_OUT, DT_FSAMPLE, nullptr, nullptr, 0},
        {"Right", DR_OUT, DT_FSAMPLE, nullptr, nullptr, 0},
        {"Pan_Mode", DR_IN, DT_LIST, "0", "Balanced,Analogue,Peak1,Peak2,Peak3", 0},
        {"Volume Mode", DR_IN, DT_LIST, "0", "Linear,Analogue", 0},
    };
    Rig rig("panner");
    const auto& pins = rig.instance().pins();
    // Has to stop the test on a mismatch, since the loop below indexes the expected rows by the
    // number of pins found.
    ASSERT_EQ(pins.size(), std::size(expected));
    for (std::size_t i = 0; i < pins.size(); ++i) {
        EXPECT_EQ(pins[i].name, expected[i].name);
        EXPECT_EQ(pins[i].direction, expected[i].direction) << expected[i].name;
        EXPECT_EQ(pins[i].datatype, expected[i].datatype) << expected[i].name;
        // The "(none)" substitute makes a missing text comparable and keeps it distinct from an
        // empty one.
        EXPECT_EQ(pins[i].defaultText.value_or("(none)"), expected[i].defaultText ? expected[i].defaultText : "(none)");
        EXPECT_EQ(pins[i].listOrRange.value_or("(none)"), expected[i].listOrRange ? expected[i].listOrRange : "(none)");
        EXPECT_EQ(pins[i].flags, expected[i].flags) << expected[i].name;
    }
    const host::ModuleInfo& info = rig.instance().library().info();
    EXPECT_EQ(info.name, "VX_Panner2");
    EXPECT_EQ(info.uniqueId, "Pan_Lin_Vol_VX2003");
    // rfind with position 0 can match only at the start, so a result of 0 means that the about
    // text begins with this passage. Whatever follows it is not checked.
    EXPECT_EQ(info.aboutText.rfind("Panner\nVer:2.0\n\nFeatures:\nVolume Modes:\n"
                                   "   Linear: +/- multiplication (*for dB control use VX_dB_to_Level)\n"
                                   "   Analogue: Exponential (Exp of -ve Vol = +ve)\nPan Modes:-\n   Balanced\n"
                                   "   Analogue\n   Peak1: Linear Rolloff\n   Peak2: Fast Analogue Rolloff\n"
                                   "   Peak3: Slow Analogue Rolloff\n\n",
                                   0),
              0u);
}

// The defaults are Balanced, pan 0 and volume 1.0, hence a gain of 0.5 per side. Halving these
// inputs is exact in float, so whole buffers can be compared.
TEST(Panner, DefaultsGiveHalfTheInputOnEachSide) {
    Rig rig("panner", 4);
    rig.buffer("Audio_In") = {0.5f, -1.0f, 0.25f, 0.0f};
    rig.notifyAll({"Audio_In"});
    ASSERT_EQ(rig.reports.size(), 2u * 5u); // both outputs after each of the five input notifications
    EXPECT_EQ(rig.reports.back().state, VX_OUTPUT_STREAMING);
    rig.process(0, 4, 0);
    EXPECT_EQ(rig.buffer("Left"), (std::vector<float>{0.25f, -0.5f, 0.125f, 0.0f}));
    EXPECT_EQ(rig.buffer("Right"), rig.buffer("Left"));
}

TEST(Panner, StaticSilenceStaysStaticWhileThePanStreamsAndSleepsAfterOneBlock) {
    for (const char* silent : {"Audio_In", "Volume"}) {
        Rig rig("panner", 64);
        rig.fill(silent, 0.0f);
        // Streams the pan and whichever of the two signals is not silent. One static zero must be
        // enough to silence the product.
        rig.notifyAll({std::string(silent) == "Audio_In" ? "Volume" : "Audio_In", "Pan +/-5"});
        // Also guards the index arithmetic below, which needs at least two reports.
        ASSERT_EQ(rig.reports.size(), 10u);
        // Only the last pair counts: the earlier reports were made before every input had been
        // announced.
        for (std::size_t i = rig.reports.size() - 2; i < rig.reports.size(); ++i)
            EXPECT_EQ(rig.reports[i].state, VX_OUTPUT_STATIC) << silent;
        EXPECT_EQ(rig.reports[rig.reports.size() - 2].pin, rig.pin("Left"));
        EXPECT_EQ(rig.reports.back().pin, rig.pin("Right"));
        // 40 samples are fewer than the block of 64, so no sleep is requested yet. The next call
        // brings the total to 40 + 24 = 64 and the request is made; a further call, even of one
        // sample, asks again.
        rig.process(0, 40, 0);
        EXPECT_EQ(rig.sleepRequests, 0) << silent;
        rig.process(40, 24, 40);
        EXPECT_EQ(rig.sleepRequests, 1) << silent;
        rig.process(0, 1, 64);
        EXPECT_EQ(rig.sleepRequests, 2) << silent;
    }
    // A NaN level counts as silence too.
    Rig rig("panner", 8);
    rig.fill("Volume", std::numeric_limits<float>::quiet_NaN());
    // The audio is announced as streaming, so the static report must come from the volume.
    rig.notifyAll({"Audio_In"});
    EXPECT_EQ(rig.reports.back().state, VX_OUTPUT_STATIC);
}

TEST(Panner, AStreamingPanOrVolumeTurnsPerSampleFromItsNotification) {
    for (const char* control : {"Pan +/-5", "Volume"}) {
        Rig rig("panner", 16);
        rig.fill("Audio_In", 0.5f);
        auto& ramp = rig.buffer(control);
        // Runs from -0.5 to 0.4375 in steps of 1/16, each exact in float. The ramp is in the
        // buffer from the start, yet while the pin is static only its first value may be used.
        for (int i = 0; i < 16; ++i) ramp[i] = -0.5f + i / 16.0f;
        rig.setList("Pan_Mode", 2); // Peak1
        // With no names given, every pin is announced as static.
        rig.notifyAll();
        rig.process(0, 6, 0);
        // The last two arguments are the clock and the buffer offset of the change. Samples 0 to 5
        // are already rendered and must keep the gains from ramp[0].
        rig.notify(control, VX_PIN_STREAMING, 6, 6);
        EXPECT_EQ(rig.reports.back().state, VX_OUTPUT_STREAMING) << control;
        EXPECT_EQ(rig.reports.back().clock, 6) << control;
        rig.process(6, 10, 6);
        const bool isPan = std::string(control) == "Pan +/-5";
        for (int i = 0; i < 16; ++i) {
            // The control under test is held at ramp[0] before sample 6 and read per sample from
            // there; the other one stays at its default, pan 0 or volume 1.
            const double m = isPan ? (i < 6 ? ramp[0] : ramp[i]) : 0.0;
            const double v = isPan ? 1.0 : (i < 6 ? ramp[0] : ramp[i]);
            const double s = 0.5 * v;
            // Peak1 keeps the nearer side at full gain and lowers the other linearly to 0 at the
            // hard end. Sample 6 of the pan ramp has m = -0.125, so the left gain is 1 and the
            // right 0.75, giving 0.5 and 0.375.
            const double gL = m < 0 ? 1.0 : 1.0 - 2.0 * m;
            const double gR = m < 0 ? 1.0 + 2.0 * m : 1.0;
            EXPECT_EQ(rig.buffer("Left")[i], static_cast<float>(gL * s)) << control << " sample " << i;
            EXPECT_EQ(rig.buffer("Right")[i], static_cast<float>(gR * s)) << control << " sample " << i;
        }
    }
}

} // namespace
} // namespace vx::test
