// The oscillator's kernels in each lane type: every wave mode, phase step and kind of phase input gives the samples
// and the end phase of one lane, bit for bit, at both table lengths and over call lengths that cross the loops'
// steps (four accumulators from eight samples, stretches of 64); and the samples are the tables read at the phase
// accumulated one by one.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "lanes.h"
#include "rounding.h"
#include "wave_render.h"

namespace vx::test {
namespace {

using osc::OneLane;

template <class L>
class OscLanes : public ::testing::Test {};

#if defined(__SSE2__)
using LaneTypes = ::testing::Types<OneLane, osc::TwoLanes>;
#else
using LaneTypes = ::testing::Types<OneLane>;
#endif
TYPED_TEST_SUITE(OscLanes, LaneTypes);

// Two smooth tables of P points and the guard point, unlike each other so that every mode's formula shows.
template <int P>
struct Tables {
    std::vector<float> a = make(1.0), b = make(3.0);
    static std::vector<float> make(double harmonic) {
        std::vector<float> t(P + 4, 0.0f);
        for (int i = 0; i <= P; ++i) {
            const double x = 2.0 * std::numbers::pi * i / P;
            t[i] = static_cast<float>(0.5 * std::sin(harmonic * x) + 0.2 * std::cos(2.0 * harmonic * x));
        }
        return t;
    }
};

// The pitch tables at 44.1 kHz from a store of the test's own (the waveforms stay on the sine: no sets).
const osc::RateTables& rateTables() {
    static osc::TableStore<osc::ExactTables> store;
    static const osc::RateTables& rate = store.open(44100.0f, [](void*, const char*, float**, int32_t) { return false; }, nullptr);
    return rate;
}

struct Rendered {
    std::vector<float> out;
    double phase;
};

// One call of `count` samples of Mode and Step in lane type L, the phase input streaming or static.
template <int P, class L, class Mode, class Step>
Rendered render(const Tables<P>& tables, int32_t count, bool modStreams) {
    std::vector<float> pitch(count), mod(count);
    for (int32_t i = 0; i < count; ++i) {
        pitch[i] = static_cast<float>(0.3 + 0.05 * std::sin(0.1 * i)); // about 3 V: 110 Hz, moving
        mod[i] = static_cast<float>(0.25 * std::cos(0.07 * i));
    }
    Rendered r{std::vector<float>(count), 0.0};
    const osc::RenderSetup setup{tables.a.data(), tables.b.data(), pitch.data(), modStreams ? mod.data() : nullptr,
                                 r.out.data(), count, 0.125, P * 0.0173, 0.0119, &rateTables()};
    osc::RoundingScope floorMode(FE_DOWNWARD, FE_TONEAREST);
    r.phase = osc::TableKernels<P>::template renderLoop<Mode, Step, L>(setup, P * 0.37);
    return r;
}

const std::vector<int32_t> kCounts = {1, 3, 7, 8, 9, 12, 31, 63, 64, 65, 130};

template <int P, class L, class Mode, class Step>
void expectSameAsOneLane(const Tables<P>& tables, const std::string& what) {
    for (const int32_t count : kCounts)
        for (const bool modStreams : {false, true}) {
            const Rendered wide = render<P, L, Mode, Step>(tables, count, modStreams);
            const Rendered one = render<P, OneLane, Mode, Step>(tables, count, modStreams);
            const std::string where = what + " P " + std::to_string(P) + " count " + std::to_string(count) +
                                      (modStreams ? " phase input streaming" : " phase input static");
            EXPECT_EQ(std::memcmp(wide.out.data(), one.out.data(), count * sizeof(float)), 0) << where;
            EXPECT_EQ(std::memcmp(&wide.phase, &one.phase, sizeof(double)), 0) << where;
        }
}

template <int P, class L, class Step>
void everyMode(const std::string& step) {
    using K = osc::TableKernels<P>;
    const Tables<P> tables;
    expectSameAsOneLane<P, L, typename K::Single, Step>(tables, "Single " + step);
    expectSameAsOneLane<P, L, typename K::template Dual<+1>, Step>(tables, "Dual+ " + step);
    expectSameAsOneLane<P, L, typename K::template Dual<-1>, Step>(tables, "Dual- " + step);
    expectSameAsOneLane<P, L, typename K::template DualWidth<+1>, Step>(tables, "Dual Width+ " + step);
    expectSameAsOneLane<P, L, typename K::template DualWidth<-1>, Step>(tables, "Dual Width- " + step);
    expectSameAsOneLane<P, L, typename K::PhaseDist, Step>(tables, "PhaseDist A " + step);
}

template <int P, class L>
void everyModeAndStep() {
    using K = osc::TableKernels<P>;
    everyMode<P, L, typename K::BlockStep>("Block");
    everyMode<P, L, typename K::LinStep>("Lin");
    everyMode<P, L, typename K::OctStep>("Oct");
}

TYPED_TEST(OscLanes, EveryModeAndStepGivesTheSamplesOfOneLane) {
    everyModeAndStep<512, TypeParam>();
    everyModeAndStep<4096, TypeParam>();
}

TYPED_TEST(OscLanes, PhaseDistExtGivesTheSamplesOfOneLane) {
    const Tables<512> tables;
    for (const int32_t count : kCounts) {
        std::vector<float> mod(count), wide(count), one(count);
        for (int32_t i = 0; i < count; ++i) mod[i] = static_cast<float>(0.6 * std::sin(0.3 * i));
        osc::RoundingScope floorMode(FE_DOWNWARD, FE_TONEAREST);
        osc::TableKernels<512>::renderAtInputPhase<TypeParam>(tables.a.data(), mod.data(), wide.data(), count);
        osc::TableKernels<512>::renderAtInputPhase<OneLane>(tables.a.data(), mod.data(), one.data(), count);
        EXPECT_EQ(std::memcmp(wide.data(), one.data(), count * sizeof(float)), 0) << "count " << count;
    }
}

// Single under Lin: sample i is table A read by linear interpolation at the phase (plus the static input)
// accumulated one increment at a time, whichever lanes read it.
TYPED_TEST(OscLanes, SingleReadsTheTableAtTheAccumulatedPhase) {
    constexpr int P = 512;
    const Tables<P> tables;
    const int32_t count = 130;
    const Rendered r = render<P, TypeParam, osc::TableKernels<P>::Single, osc::TableKernels<P>::LinStep>(tables, count, false);
    double y = P * 0.37;
    for (int32_t i = 0; i < count; ++i) {
        const double pitch = static_cast<float>(0.3 + 0.05 * std::sin(0.1 * i));
        const double at = y + P * 0.125;
        const double n = std::floor(at), f = at - n;
        const int k = static_cast<int>(n) & (P - 1);
        const double expected = tables.a[k] + f * (tables.a[k + 1] - tables.a[k]);
        EXPECT_NEAR(r.out[i], expected, 1e-6) << "sample " << i;
        y += P * (pitch * 0.0119);
    }
}

} // namespace
} // namespace vx::test
