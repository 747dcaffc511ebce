// The cross-mixer through the host API: its laws, its output state and its sleep.
#include <gtest/gtest.h>

#include <cmath>

#include "law_reference.h"
#include "test_support.h"

namespace vx::test {
namespace {

struct GainPair {
    double a, b;
};

// Gain pairs from the law definitions, c = m + 0.5; the rows at +/-0.5, +/-0.25, 0 and 0.75 are the telling values
// the laws are documented with; 1.0 and -1.0 extend the formulas beyond +/-5 V unclamped.
struct LawRow {
    float m;
    GainPair gains[5]; // Balanced, Analogue, Peak1, Peak2, Peak3
};
const LawRow kLawTable[] = {
    {-0.5f, {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}}},
    {-0.25f, {{0.75, 0.25}, {0.9375, 0.4375}, {1, 0.5}, {1, 0.25}, {1, 0.75}}},
    {0.0f, {{0.5, 0.5}, {0.75, 0.75}, {1, 1}, {1, 1}, {1, 1}}},
    {-0.0f, {{0.5, 0.5}, {0.75, 0.75}, {1, 1}, {1, 1}, {1, 1}}},
    {0.25f, {{0.25, 0.75}, {0.4375, 0.9375}, {0.5, 1}, {0.25, 1}, {0.75, 1}}},
    {0.5f, {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}}},
    {0.75f, {{-0.25, 1.25}, {-0.5625, 0.9375}, {-0.5, 1}, {0.25, 1}, {-1.25, 1}}},
    {1.0f, {{-0.5, 1.5}, {-1.25, 0.75}, {-1, 1}, {1, 1}, {-3, 1}}},
    {-1.0f, {{1.5, -0.5}, {0.75, -1.25}, {1, -1}, {1, 1}, {1, -3}}},
};

// A = (1, 0, ...) and B = (0, 1, ...) streaming, so out[0] is gA and out[1] is gB.
void expectLawGains(bool mixStreams) {
    for (int16_t mode = 0; mode < 5; ++mode) {
        for (const LawRow& row : kLawTable) {
            Rig rig("x_mix", 8);
            rig.buffer("Signal_A") = {1, 0, 1, 0, 1, 0, 1, 0};
            rig.buffer("Signal_B") = {0, 1, 0, 1, 0, 1, 0, 1};
            rig.fill("Mix +/-5", row.m);
            rig.setList("Mix Mode", mode);
            rig.notifyAll(mixStreams ? std::vector<std::string>{"Signal_A", "Signal_B", "Mix +/-5"}
                                     : std::vector<std::string>{"Signal_A", "Signal_B"});
            rig.process(0, 8, 0);
            const auto& out = rig.buffer("Out");
            for (int i = 0; i < 8; i += 2) {
                EXPECT_EQ(out[i], static_cast<float>(row.gains[mode].a)) << "mode " << mode << " m " << row.m;
                EXPECT_EQ(out[i + 1], static_cast<float>(row.gains[mode].b)) << "mode " << mode << " m " << row.m;
            }
        }
    }
}

TEST(XMix, LawTableWithStaticMix) { expectLawGains(false); }
TEST(XMix, LawTableWithStreamingMix) { expectLawGains(true); }

// Values whose gains are no short binary fractions: the mix is formed in double and rounded once, so a gain
// rounded to float on the way shows as an ulp in many samples.
TEST(XMix, AwkwardValuesAreMixedInDoubleAndRoundedOnce) {
    const std::vector<float> a = {0.1f, -0.37f, 0.9f, 0.013f}, b = {0.7f, 0.21f, -0.55f, 0.333f};
    for (bool mixStreams : {false, true}) {
        for (float m : {0.01f, -0.01f, 0.1f, -0.23f}) {
            for (int16_t law = 0; law < 5; ++law) {
                Rig rig("x_mix", 4);
                rig.buffer("Signal_A") = a;
                rig.buffer("Signal_B") = b;
                rig.fill("Mix +/-5", m);
                rig.setList("Mix Mode", law);
                rig.notifyAll(mixStreams ? std::vector<std::string>{"Signal_A", "Signal_B", "Mix +/-5"}
                                         : std::vector<std::string>{"Signal_A", "Signal_B"});
                rig.process(0, 4, 0);
                const LawGains g = referenceLawGains(law, m);
                for (int i = 0; i < 4; ++i)
                    EXPECT_EQ(rig.buffer("Out")[i], static_cast<float>(g.a * a[i] + g.b * b[i]))
                        << "law " << law << " m " << m << " streaming " << mixStreams << " sample " << i;
            }
        }
    }
}

TEST(XMix, OffWritesSilenceWhateverTheModeAndReportsStatic) {
    Rig rig("x_mix", 16);
    rig.fill("Signal_A", 0.3f);
    rig.fill("Out", 9.0f);
    rig.notifyAll({"Signal_A"});
    ASSERT_EQ(rig.reports.back().state, VX_OUTPUT_STREAMING);
    rig.setList("Active", 0);
    rig.notify("Active", VX_PIN_CHANGED, 4, 4);
    EXPECT_EQ(rig.reports.back().state, VX_OUTPUT_STATIC);
    EXPECT_EQ(rig.reports.back().clock, 4);
    rig.setList("Mix Mode", 3);
    rig.notify("Mix Mode", VX_PIN_CHANGED, 4, 4);
    EXPECT_EQ(rig.reports.back().state, VX_OUTPUT_STATIC);
    rig.process(4, 12, 4);
    for (int i = 4; i < 16; ++i) EXPECT_EQ(rig.buffer("Out")[i], 0.0f);

    // ON again: the current mode's routine (Peak2: A + B at 0 V) and the state of the inputs.
    rig.setList("Active", 1);
    rig.notify("Active", VX_PIN_CHANGED, 16, 0);
    EXPECT_EQ(rig.reports.back().state, VX_OUTPUT_STREAMING);
    rig.fill("Signal_B", 0.25f);
    rig.process(0, 16, 16);
    for (float v : rig.buffer("Out")) EXPECT_EQ(v, 0.55f);
}

TEST(XMix, ModeOffItemAndOutOfRangeModes) {
    Rig rig("x_mix", 8);
    rig.fill("Signal_A", 0.5f);
    rig.notifyAll();
    rig.process(0, 8, 0);
    EXPECT_EQ(rig.buffer("Out")[0], 0.25f); // Balanced at 0 V
    rig.setList("Mix Mode", 5);             // "OFF"
    rig.notify("Mix Mode", VX_PIN_CHANGED, 8, 0);
    rig.process(0, 8, 8);
    EXPECT_EQ(rig.buffer("Out")[0], 0.0f);
    rig.setList("Mix Mode", 1); // Analogue
    rig.notify("Mix Mode", VX_PIN_CHANGED, 16, 0);
    rig.setList("Mix Mode", 9); // not a list value: the Analogue routine stays
    rig.notify("Mix Mode", VX_PIN_CHANGED, 16, 0);
    rig.process(0, 8, 16);
    EXPECT_EQ(rig.buffer("Out")[0], 0.375f);
}

// Asks to sleep once hostBlockSize samples have been written since the last notification, then on every call.
TEST(XMix, SleepsAfterExactlyOneBlockInTheStaticAndOffStates) {
    struct Case {
        bool off;
        std::vector<int32_t> calls;
        std::vector<int32_t> sleepsAfterEachCall;
    };
    const std::vector<Case> cases = {
        {false, {30, 30, 30, 5}, {0, 0, 1, 2}},
        {false, {32, 32}, {0, 1}},
        {false, {63, 1, 1}, {0, 1, 2}},
        {true, {64}, {1}},
        {true, {10, 53, 1}, {0, 0, 1}},
    };
    for (const Case& c : cases) {
        Rig rig("x_mix", 64);
        if (c.off) rig.setList("Active", 0);
        rig.notifyAll();
        ASSERT_EQ(rig.reports.back().state, VX_OUTPUT_STATIC);
        int32_t clock = 0;
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            rig.process(0, c.calls[i], clock);
            clock += c.calls[i];
            EXPECT_EQ(rig.sleepRequests, c.sleepsAfterEachCall[i]) << "off " << c.off << " call " << i;
        }
        // A notification restarts the countdown.
        rig.notify("Signal_A", VX_PIN_CHANGED, clock, 0);
        const int32_t before = rig.sleepRequests;
        rig.process(0, 63, clock);
        EXPECT_EQ(rig.sleepRequests, before);
    }
    // Streaming never sleeps.
    Rig rig("x_mix", 64);
    rig.notifyAll({"Signal_B"});
    for (int i = 0; i < 4; ++i) rig.process(0, 64, 64 * i);
    EXPECT_EQ(rig.sleepRequests, 0);
}

TEST(XMix, MixTurnsPerSampleFromTheNotificationsSampleOn) {
    Rig rig("x_mix", 32);
    rig.fill("Signal_A", 1.0f);
    rig.fill("Signal_B", 0.0f);
    auto& mix = rig.buffer("Mix +/-5");
    for (int i = 0; i < 32; ++i) mix[i] = -0.5f + i / 32.0f;
    rig.notifyAll();
    ASSERT_EQ(rig.reports.back().state, VX_OUTPUT_STATIC);
    rig.process(0, 10, 0);
    rig.notify("Mix +/-5", VX_PIN_STREAMING, 10, 10);
    EXPECT_EQ(rig.reports.back().state, VX_OUTPUT_STREAMING);
    EXPECT_EQ(rig.reports.back().clock, 10);
    rig.process(10, 22, 10);
    const auto& out = rig.buffer("Out");
    for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], 1.0f) << i; // gains of mix[0] = -0.5: A alone
    for (int i = 10; i < 32; ++i) EXPECT_EQ(out[i], static_cast<float>(1.0 - (mix[i] + 0.5))) << i;
}

TEST(XMix, TwoInstancesKeepTheirOwnSettings) {
    Rig first("x_mix", 4), second("x_mix", 4);
    first.fill("Signal_A", 1.0f);
    second.fill("Signal_A", 1.0f);
    second.setList("Mix Mode", 2); // Peak1
    first.notifyAll();
    second.notifyAll();
    first.process(0, 4, 0);
    second.process(0, 4, 0);
    EXPECT_EQ(first.buffer("Out")[0], 0.5f);
    EXPECT_EQ(second.buffer("Out")[0], 1.0f);
}

} // namespace
} // namespace vx::test
