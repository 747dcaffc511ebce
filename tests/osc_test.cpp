// The oscillator's control side and rendering: routine selection, pin steps, the rendered waveforms against
// their definitions, sync, hold, idle, the rounding mode, and pitches beyond the tables.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "osc_direct.h"
#include "osc_reference.h"
#include "test_support.h"

namespace vx::test {
namespace {

using osc::Module;
using osc::ModuleInspector;

// The routines of build M as its routine table holds them: render<Mode, Step> by wave mode and phase step, and the
// sync wrapper of each restart phase.
template <class M> using Single = typename M::Kernels::Single;
template <class M> using DualPlus = typename M::Kernels::template Dual<+1>;
template <class M> using DualMinus = typename M::Kernels::template Dual<-1>;
template <class M> using DualWidthPlus = typename M::Kernels::template DualWidth<+1>;
template <class M> using DualWidthMinus = typename M::Kernels::template DualWidth<-1>;
template <class M> using PhaseDist = typename M::Kernels::PhaseDist;
template <class M> using Block = typename M::Kernels::BlockStep;
template <class M> using Lin = typename M::Kernels::LinStep;
template <class M> using Oct = typename M::Kernels::OctStep;
template <class M, class Mode, class Step>
constexpr typename M::Routine kRender = &M::template render<Mode, Step>;
template <class M, osc::SyncPhase P>
constexpr typename M::Routine kSync = &M::template sync<P>;

constexpr double kRate = 44100.0;
constexpr double k440 = 440.0 / kRate;
// A 512-point table read by linear interpolation against the same read of the exact table: only the float
// rounding of table points and output remains.
constexpr double kTableTolerance = 2e-6;

// Rig for the built library with Active ON and the given list settings.
Rig activeOsc(int32_t block, std::initializer_list<std::pair<const char*, int16_t>> lists = {}) {
    Rig rig("audio_osc_a", block);
    rig.setList("Active", 1);
    for (const auto& [pin, value] : lists) rig.setList(pin, value);
    return rig;
}

// The routine table of build M (the same template in both builds).
template <class M>
void checkRoutineSelection() {
    using Routine = typename M::Routine;
    struct Case {
        int16_t waveMode, accuracy, pitchMode;
        bool pitchStreams, syncStreams;
        int16_t syncAccuracy;
        Routine installed;
        Routine inner; // checked when the sync wrapper is installed
    };
    const std::vector<Case> cases = {
        {0, 1, 0, false, false, 1, kRender<M, Single<M>, Block<M>>, nullptr},
        {0, 1, 0, true, false, 1, kRender<M, Single<M>, Oct<M>>, nullptr},
        {0, 1, 1, true, false, 1, kRender<M, Single<M>, Lin<M>>, nullptr},
        {0, 1, 2, true, false, 1, kRender<M, Single<M>, Lin<M>>, nullptr},
        {0, 0, 0, true, false, 1, kRender<M, Single<M>, Block<M>>, nullptr},
        {1, 1, 0, true, false, 1, kRender<M, DualPlus<M>, Oct<M>>, nullptr},
        {2, 0, 2, true, false, 1, kRender<M, DualMinus<M>, Block<M>>, nullptr},
        {3, 1, 1, true, false, 1, kRender<M, DualWidthPlus<M>, Lin<M>>, nullptr},
        {4, 1, 0, false, false, 1, kRender<M, DualWidthMinus<M>, Block<M>>, nullptr},
        {5, 1, 0, true, false, 1, kRender<M, PhaseDist<M>, Oct<M>>, nullptr},
        {7, 1, 0, true, false, 1, &M::renderPhaseDistExt, nullptr},
        {7, 0, 1, false, false, 1, &M::renderPhaseDistExt, nullptr},
        {0, 1, 0, true, true, 0, kSync<M, osc::SyncPhase::Zero>, kRender<M, Single<M>, Oct<M>>},
        {0, 1, 1, false, true, 0, kSync<M, osc::SyncPhase::Zero>, kRender<M, Single<M>, Block<M>>},
        {1, 1, 0, true, true, 1, kSync<M, osc::SyncPhase::Oct>, kRender<M, DualPlus<M>, Oct<M>>},
        {5, 1, 1, true, true, 1, kSync<M, osc::SyncPhase::Lin>, kRender<M, PhaseDist<M>, Lin<M>>},
        {3, 0, 2, true, true, 1, kSync<M, osc::SyncPhase::Lin>, kRender<M, DualWidthPlus<M>, Block<M>>},
    };
    for (const Case& c : cases) {
        BasicDirectOsc<M> osc;
        osc.setList(osc::kActive, 1);
        osc.setList(osc::kWaveMode, c.waveMode);
        osc.setList(osc::kPitchModAccuracy, c.accuracy);
        osc.setList(osc::kPitchMode, c.pitchMode);
        osc.setList(osc::kSyncAccuracy, c.syncAccuracy);
        std::vector<osc::Pin> streaming;
        if (c.pitchStreams) streaming.push_back(osc::kPitch);
        if (c.syncStreams) streaming.push_back(osc::kSync);
        osc.notifyAll(streaming);
        const std::string what = "mode " + std::to_string(c.waveMode) + " accuracy " + std::to_string(c.accuracy) +
                                 " pitch mode " + std::to_string(c.pitchMode) + (c.pitchStreams ? " pitch streams" : "") +
                                 (c.syncStreams ? " sync streams" : "");
        EXPECT_TRUE(osc.installed(c.installed)) << what;
        if (c.inner) {
            EXPECT_TRUE(ModuleInspector::innerProcess(osc.module()) == c.inner) << what;
        }
    }
    // A wave mode outside the list keeps the installed routine.
    BasicDirectOsc<M> osc;
    osc.setList(osc::kActive, 1);
    osc.setList(osc::kWaveMode, 3);
    osc.notifyAll();
    osc.setList(osc::kWaveMode, 6);
    osc.notify(osc::kWaveMode, VX_PIN_CHANGED);
    EXPECT_TRUE(osc.installed(kRender<M, DualWidthPlus<M>, Block<M>>));
}

TEST(OscSelection, RoutineForEveryCombinationInBothBuilds) {
    checkRoutineSelection<osc::Module>();
    checkRoutineSelection<osc::HqModule>();
}

TEST(OscSelection, PinStepsHoldAndActive) {
    DirectOsc osc;
    osc.notifyAll(); // defaults: inactive
    EXPECT_TRUE(osc.installed(&Module::processIdle));
    EXPECT_EQ(osc.lastOutputState, VX_OUTPUT_STATIC);
    osc.setList(osc::kActive, 1);
    osc.notify(osc::kActive, VX_PIN_CHANGED);
    EXPECT_EQ(osc.lastOutputState, VX_OUTPUT_STREAMING);
    EXPECT_TRUE(osc.installed(kRender<Module, Single<Module>, Block<Module>>));
    EXPECT_NEAR(ModuleInspector::phaseIncrement(osc.module()), k440, 1e-9); // float table entries: 1e-7 relative
    osc.setList(osc::kPitchMode, 1);
    osc.notify(osc::kPitchMode, VX_PIN_CHANGED);
    EXPECT_NEAR(ModuleInspector::phaseIncrement(osc.module()), 5000.0 / kRate, 1e-7);
    osc.setList(osc::kPitchMode, 2);
    osc.notify(osc::kPitchMode, VX_PIN_CHANGED);
    EXPECT_NEAR(ModuleInspector::phaseIncrement(osc.module()), 5.0 / kRate, 1e-10);

    EXPECT_EQ(ModuleInspector::harmonicsA(osc.module()), 256u);
    osc.setList(osc::kHarmonicsA, 0);
    osc.notify(osc::kHarmonicsA, VX_PIN_CHANGED);
    EXPECT_EQ(ModuleInspector::harmonicsA(osc.module()), 1u);
    EXPECT_EQ(ModuleInspector::freqLimitHz(osc.module()), 20000.0f);
    osc.fill(osc::kFreqLimit, 0.05f);
    osc.notify(osc::kFreqLimit, VX_PIN_CHANGED);
    EXPECT_EQ(ModuleInspector::freqLimitHz(osc.module()), 1.0f);

    // A waveform value outside the list keeps the previous table.
    osc.setList(osc::kWaveformA, osc::kSquare);
    osc.notify(osc::kWaveformA, VX_PIN_CHANGED);
    const float* square = ModuleInspector::tableA(osc.module());
    osc.setList(osc::kWaveformA, 11);
    osc.notify(osc::kWaveformA, VX_PIN_CHANGED);
    EXPECT_EQ(ModuleInspector::tableA(osc.module()), square);

    // HOLD: a wave mode change installs nothing until HOLD is OFF again.
    osc.setList(osc::kHold, 1);
    osc.notify(osc::kHold, VX_PIN_CHANGED);
    EXPECT_TRUE(osc.installed(&Module::processHold));
    EXPECT_EQ(osc.lastOutputState, VX_OUTPUT_STATIC);
    osc.setList(osc::kWaveMode, 1);
    osc.notify(osc::kWaveMode, VX_PIN_CHANGED);
    EXPECT_TRUE(osc.installed(&Module::processHold));
    osc.notify(osc::kActive, VX_PIN_CHANGED); // Active ON while HOLD is ON: streaming, Hold stays
    EXPECT_EQ(osc.lastOutputState, VX_OUTPUT_STREAMING);
    EXPECT_TRUE(osc.installed(&Module::processHold));
    osc.setList(osc::kHold, 0);
    osc.notify(osc::kHold, VX_PIN_CHANGED);
    EXPECT_TRUE(osc.installed(kRender<Module, DualPlus<Module>, Block<Module>>));

    // Active OFF while HOLD is ON idles; HOLD OFF again while inactive holds (the zeros of idle).
    osc.setList(osc::kHold, 1);
    osc.notify(osc::kHold, VX_PIN_CHANGED);
    osc.setList(osc::kActive, 0);
    osc.notify(osc::kActive, VX_PIN_CHANGED);
    EXPECT_TRUE(osc.installed(&Module::processIdle));
    osc.setList(osc::kHold, 0);
    osc.notify(osc::kHold, VX_PIN_CHANGED);
    EXPECT_TRUE(osc.installed(&Module::processHold));
    EXPECT_EQ(osc.lastOutputState, VX_OUTPUT_STATIC);
}

TEST(OscSelection, StaticSyncStepsResetThePhaseOnARise) {
    struct Case {
        std::vector<float> values;
        int resets;
    };
    const std::vector<Case> cases = {{{0.3f}, 1}, {{0.3f, 0.6f}, 1}, {{0.0f, 0.0f}, 0}, {{0.6f, -0.2f, 0.1f}, 2}};
    for (const Case& c : cases) {
        DirectOsc osc;
        osc.notifyAll();
        int resets = 0;
        for (float v : c.values) {
            ModuleInspector::phase(osc.module()) = 0.25;
            osc.fill(osc::kSync, v);
            osc.notify(osc::kSync, VX_PIN_CHANGED);
            resets += ModuleInspector::phase(osc.module()) == 0.0;
        }
        // "0.6 then -0.2 then 0.1" resets at 0.6 (after -1.0 at open) and at 0.1.
        EXPECT_EQ(resets, c.resets) << c.values.size();
    }
}

TEST(OscRender, SineFollowsItsPhaseAndThePhaseIsKeptBetweenCalls) {
    DirectOsc osc(1000);
    osc.setList(osc::kActive, 1);
    osc.notifyAll();
    osc.process(0, 1000);
    const auto& out = osc.buffer(osc::kWaveOut);
    const double increment = ModuleInspector::phaseIncrement(osc.module());
    EXPECT_NEAR(increment, k440, 1e-9);
    for (int i = 0; i < 1000; ++i)
        ASSERT_NEAR(out[i], 0.5 * std::sin(2.0 * std::numbers::pi * std::fmod(i * increment, 1.0)), 1e-5) << i;
    EXPECT_NEAR(ModuleInspector::phase(osc.module()), std::fmod(1000 * increment, 1.0), 1e-12);

    // 2N samples in one call, or in two calls of N: the same samples up to the rounding of the wrap.
    DirectOsc whole(512), halves(512);
    for (DirectOsc* o : {&whole, &halves}) {
        o->setList(osc::kActive, 1);
        o->setList(osc::kWaveformA, osc::kSaw);
        o->notifyAll();
    }
    whole.process(0, 512);
    halves.process(0, 256);
    halves.process(256, 256, 256);
    for (int i = 0; i < 512; ++i) ASSERT_NEAR(whole.buffer(osc::kWaveOut)[i], halves.buffer(osc::kWaveOut)[i], 1e-6) << i;
}

// The harmonic limit picks the table: Saw at 440 Hz with a 20 kHz limit plays 45 harmonics.
TEST(OscRender, HarmonicLimitPicksTheTable) {
    struct Case {
        const char* what;
        float pitch;          // Oct
        int16_t limitFreq;
        int16_t harmonicsIndex;
        float freqLimit;      // sample value (Hz / 10)
        int expectedHarmonics;
        int octave; // the pitch 2560 x is a whole number of octaves above 13.75 Hz
    };
    const std::vector<Case> cases = {
        {"440 Hz, 20 kHz limit", 0.5f, 1, 255, 2000.0f, 45, 5},
        {"440 Hz, Harmonics A 10", 0.5f, 1, 9, 2000.0f, 10, 5},
        {"above the limit", 0.5f, 1, 255, 30.0f, 1, 5},
        {"limit OFF", 0.5f, 0, 99, 2000.0f, 100, 5},
    };
    for (const Case& c : cases) {
        Rig rig = activeOsc(256, {{"Waveform A", 1}, {"Limit Freq?", c.limitFreq}, {"Harmonics A", c.harmonicsIndex}});
        rig.fill("Pitch", c.pitch);
        rig.fill("Freq Limit (Hz)", c.freqLimit);
        rig.notifyAll();
        rig.process(0, 256, 0);
        const std::vector<double> table = referenceTable(1, c.expectedHarmonics);
        // The increment as the pitch tables hold it: float(13.75 Hz / rate) at the start of the octave.
        const double increment = static_cast<float>(13.75 / kRate) * std::ldexp(1.0, c.octave);
        for (int i = 0; i < 256; ++i)
            ASSERT_NEAR(rig.buffer("Wave.Out")[i], referenceLookup(table, i * increment), 1e-5) << c.what << " sample " << i;
    }
    DirectOsc osc;
    osc.setList(osc::kActive, 1);
    osc.notifyAll();
    EXPECT_EQ(ModuleInspector::harmonicCount(osc.module(), 0.5f), 45);
    osc.setList(osc::kPitchMode, 1); // Khz: 0 Hz and negative frequencies
    osc.notify(osc::kPitchMode, VX_PIN_CHANGED);
    EXPECT_EQ(ModuleInspector::harmonicCount(osc.module(), 0.0f), 256);
    EXPECT_EQ(ModuleInspector::harmonicCount(osc.module(), -0.1f), 256);
    EXPECT_EQ(ModuleInspector::harmonicCount(osc.module(), -3.0f), 1);
    EXPECT_EQ(ModuleInspector::harmonicCount(osc.module(), 1.0e-30f), 256); // quotient beyond the 32-bit range
}

// The HQ build lets no harmonic past 0.45 x the rate, whatever Freq Limit says; below that ceiling, and in the
// exact build at any limit, Freq Limit alone decides. Saw at 440 Hz, 44.1 kHz (the ceiling: 19845 Hz).
TEST(OscRender, TheHqBuildCapsTheHarmonicLimitAtItsCeiling) {
    struct Case {
        const OscVariant& build;
        float freqLimit; // sample value (Hz / 10)
        int expectedHarmonics;
    };
    const std::vector<Case> cases = {
        {kOscVariants[1], 3000.0f, 45}, // 30 kHz asked: the ceiling's 45 (half the rate would give 50)
        {kOscVariants[1], 1000.0f, 22}, // 10 kHz, under the ceiling
        {kOscVariants[0], 3000.0f, 68}, // the exact build has no ceiling
    };
    for (const Case& c : cases) {
        Rig rig(c.build.deliverable, 256);
        rig.setList("Active", 1);
        rig.setList("Waveform A", 1);
        rig.fill("Pitch", 0.5f);
        rig.fill("Freq Limit (Hz)", c.freqLimit);
        rig.notifyAll();
        rig.process(0, 256, 0);
        const std::vector<double> table = referenceTable(1, c.expectedHarmonics, c.build.points);
        const double increment = static_cast<float>(13.75 / kRate) * 32.0;
        for (int i = 0; i < 256; ++i)
            ASSERT_NEAR(rig.buffer("Wave.Out")[i], referenceLookup(table, i * increment), 1e-5)
                << c.build.deliverable << ", limit " << c.freqLimit * 10 << " Hz, sample " << i;
    }
}

TEST(OscRender, OneHarmonicSawIsAScaledSineAndPhaseInputShiftsIt) {
    Rig rig = activeOsc(128, {{"Waveform A", 1}, {"Harmonics A", 0}});
    rig.fill("Phase/Width/Depth +/-10", 0.25f);
    rig.notifyAll();
    rig.process(0, 128, 0);
    for (int i = 0; i < 128; ++i) {
        const double phase = i * k440 + 0.25;
        ASSERT_NEAR(rig.buffer("Wave.Out")[i], -0.609371 * 0.5 * std::sin(2.0 * std::numbers::pi * phase), 2e-5) << i;
    }
}

TEST(OscRender, PhaseDistExtReadsTheInputAsThePhase) {
    Rig rig = activeOsc(64, {{"Waveform A", 6}, {"Wave Mode", 7}});
    auto& mod = rig.buffer("Phase/Width/Depth +/-10");
    for (int i = 0; i < 64; ++i) mod[i] = i / 64.0f;
    rig.fill("Pitch", 0.9f); // the pitch plays no part
    rig.notifyAll({"Phase/Width/Depth +/-10"});
    rig.process(0, 64, 0);
    const std::vector<double> triangle = referenceTable(6, 256);
    for (int i = 0; i < 64; ++i) ASSERT_NEAR(rig.buffer("Wave.Out")[i], referenceLookup(triangle, i / 64.0), kTableTolerance) << i;
    // The oscillator's phase is untouched: Single continues from 0.
    DirectOsc osc;
    osc.setList(osc::kActive, 1);
    osc.setList(osc::kWaveMode, 7);
    osc.notifyAll({osc::kMod});
    osc.process(0, 64);
    EXPECT_EQ(ModuleInspector::phase(osc.module()), 0.0);
}

// The HQ build's restart under Sync Accuracy High, against residuals written here from their definition: the breaks
// t^n/n! (t > 0, n = 0 .. 2) smoothed by a quintic B-spline centred on the restart (its closed form, integrated
// numerically), less the plain ones, less (n = 2) a step smoothed by the same B-spline three samples later with
// weight 1/4 (the kernel's variance over 2), so that each ends at six samples. A sine restarts at the phases the
// exact build restarts at; the breaks in value and two derivatives come from its own definition (the module takes
// them by differences over the table: 5e-5 allows for that). The restart falls inside one call, at a call's first
// sample (the samples before it belong to the call before and stay uncorrected) or near a call's end (the
// corrections go on into the next call), or on a sample (a sync input rising from exactly 0: that sample keeps the
// old wave, half-way up the smoothed step). The exact build plays the uncorrected samples.
TEST(OscSync, TheHqBuildBandLimitsTheRestart) {
    const double rate = 44100.0, twoPi = 2.0 * std::numbers::pi;
    const double increment = static_cast<double>(300.0f) * static_cast<float>(1.0 / (rate * 0.1)); // Hz mode, 3 kHz
    auto wave = [&](int n, double cycles) { // the n-th derivative of the sine, per sample
        const double w = twoPi * increment;
        const double phase = twoPi * cycles + n * std::numbers::pi / 2.0;
        return 0.5 * std::pow(w, n) * std::sin(phase);
    };
    auto spline = [](double u) { // the quintic B-spline, support [-3, 3]: sum of (-1)^k C(6, k) (u + 3 - k)+^5 / 5!
        const double binomial[7] = {1, 6, 15, 20, 15, 6, 1};
        double sum = 0.0;
        for (int k = 0; k <= 6; ++k) {
            const double x = u + 3.0 - k;
            if (x > 0.0) sum += (k % 2 ? -1.0 : 1.0) * binomial[k] * x * x * x * x * x;
        }
        return sum / 120.0;
    };
    // The kernel `late` samples late applied to the break of order n, at t: the integral of spline(u - late) x
    // (t - u)^n/n! over u < t (midpoint rule, 20,000 steps).
    auto smoothed = [&](int n, double late, double t) {
        const double from = late - 3.0, to = std::min(t, late + 3.0);
        if (to <= from) return 0.0;
        const int steps = 20000;
        const double width = (to - from) / steps;
        double sum = 0.0;
        for (int k = 0; k < steps; ++k) {
            const double u = from + (k + 0.5) * width;
            sum += spline(u - late) * std::pow(t - u, n) / std::tgamma(n + 1.0);
        }
        return sum * width;
    };
    auto residual = [&](int n, double t, bool restarted) { // restarted: the sample holds the new wave
        const double plain = restarted ? std::pow(t, n) / std::tgamma(n + 1.0) : 0.0;
        double r = smoothed(n, 0.0, t) - plain;
        if (n == 2) r -= 0.25 * smoothed(0, 3.0, t);
        return r;
    };
    const int e = 20;
    struct Case {
        double passed;
        int split; // the second call's first sample; 64: one call
    };
    for (const Case c : {Case{0.75, 64}, Case{0.2, 64}, Case{1.0, 64}, Case{0.6, e}, Case{0.6, e + 1}, Case{0.3, e + 2}}) {
        std::vector<std::vector<float>> out;
        for (const char* deliverable : {"audio_osc_a", "audio_osc_a_hq"}) {
            Rig rig(deliverable, 64);
            rig.setList("Active", 1);
            rig.setList("Pitch Mode", 2);
            rig.fill("Pitch", 300.0f);
            auto& sync = rig.buffer("Sync");
            std::fill(sync.begin(), sync.end(), -0.5f);
            sync[e - 1] = static_cast<float>(c.passed - 1.0); // the line from it to sync[e] crosses zero `passed` before e
            for (int i = e; i < 64; ++i) sync[i] = static_cast<float>(c.passed);
            rig.notifyAll({"Sync"});
            rig.process(0, c.split, 0);
            if (c.split < 64) rig.process(c.split, 64 - c.split, c.split);
            out.push_back(rig.buffer("Wave.Out"));
        }
        const double restarted = static_cast<float>(increment * c.passed);
        const double crossing = e * increment - increment * c.passed; // where the old phase had got to
        const int firstCorrected = c.split <= e ? c.split : 0;
        for (int i = 0; i < 40; ++i) {
            double want = i < e ? wave(0, i * increment) : wave(0, restarted + (i - e) * increment);
            EXPECT_NEAR(out[0][i], want, 2e-5) << "exact build, sample " << i;
            const double t = i - (e - c.passed);
            if (t > -3.0 && t < 6.0 && i >= firstCorrected)
                for (int n = 0; n < 3; ++n) want += (wave(n, 0.0) - wave(n, crossing)) * residual(n, t, i >= e);
            EXPECT_NEAR(out[1][i], want, 5e-5) << "HQ build, passed " << c.passed << ", split " << c.split << ", sample " << i;
        }
    }
}

// The HQ build's corrections follow the wave's Taylor terms at the restart; they must never add clicks where those
// terms fail: a master faster than its slave (the slave restarts near the end of its saw, a few harmonics curving
// hard), a high slave pitch, PhaseDist (whose slope about a phase is not a band-limited wave's). Each wave mode with
// High sync, at a static pitch and a rising one, peaks at most 1.5 x what the exact build plays (a third Taylor
// order once gave 3.6 x, and PhaseDist 280 x).
TEST(OscSync, TheHqRestartAddsNoClicks) {
    using json = nlohmann::json;
    json patch = {{"sample_rate", 44100}, {"length", 30000}, {"modules", json::array()},
                  {"connections", json::array()}, {"outputs", json::array()}};
    int n = 0;
    for (const char* mode : {"Single", "Dual+", "Dual-", "Dual Width+", "Dual Width-", "PhaseDist A"}) {
        for (const json& pitch : {json(437.3), json{{"ramp", {3.0, 8.0}}}}) {
            const std::string master = "m" + std::to_string(n), slave = "s" + std::to_string(n++);
            patch["modules"].push_back({{"id", master}, {"plugin", "PLUGIN"},
                                        {"pins", {{"Active", "ON"}, {"Pitch Mode", "Hz"}, {"Pitch", {{"ramp", {90.0, 3900.0}}}}}}});
            patch["modules"].push_back({{"id", slave}, {"plugin", "PLUGIN"},
                                        {"pins", {{"Active", "ON"}, {"Waveform A", "Saw"}, {"Waveform B", "Square"},
                                                  {"Wave Mode", mode}, {"Sync Accuracy", "High"},
                                                  {"Pitch Mode", pitch.is_number() ? "Hz" : "Oct"}, {"Pitch", pitch},
                                                  {"Phase/Width/Depth +/-10", 1.3}}}});
            patch["connections"].push_back({{"from", master + ":Wave.Out"}, {"to", slave + ":Sync"}});
            patch["outputs"].push_back(slave + ":Wave.Out");
        }
    }
    TempFolder temp;
    std::vector<std::vector<std::vector<float>>> renders;
    for (const char* plugin : {"audio_osc_a", "audio_osc_a_hq"}) {
        for (json& module : patch["modules"]) module["plugin"] = plugin;
        temp.write("sync.json", patch.dump());
        const CommandResult result = runVxhost("render '" + temp.file("sync.json") + "' -o '" + temp.file("sync.wav") + "'");
        ASSERT_EQ(result.exitCode, 0) << result.output;
        renders.push_back(readWavChannels(temp.file("sync.wav")));
    }
    ASSERT_EQ(renders[0].size(), 12u);
    auto peak = [](const std::vector<float>& samples) {
        float most = 0.0f;
        for (float s : samples) most = std::max(most, std::fabs(s));
        return most;
    };
    for (std::size_t c = 0; c < renders[0].size(); ++c)
        EXPECT_LE(peak(renders[1][c]), 1.5f * peak(renders[0][c])) << patch["outputs"][c];
}

TEST(OscSync, EdgesRestartThePhase) {
    struct Case {
        const char* what;
        int16_t accuracy, pitchMode;
        float pitch;
        std::vector<float> sync; // 8 samples
        float lastSync;
        std::vector<int> edges;
        double edgePhaseFactor; // phase at an edge = increment x factor (0: restarts at 0)
    };
    const std::vector<Case> cases = {
        {"edge at the first sample", 0, 0, 0.5f, {0.2f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f}, -1.0f, {0}, 0.0},
        {"-0.5 to 0.5, Low", 0, 0, 0.5f, {-0.5f, 0.5f, 1, 1, 1, 1, 1, 1}, 1.0f, {1}, 0.0},
        {"-0.5 to 0.5, High", 1, 0, 0.5f, {-0.5f, 0.5f, 1, 1, 1, 1, 1, 1}, 1.0f, {1}, 0.5},
        {"two edges", 0, 0, 0.5f, {-1, 1, 1, -1, 1, 1, 1, 1}, 1.0f, {1, 4}, 0.0},
        {"edge at the last sample", 0, 0, 0.5f, {-1, -1, -1, -1, -1, -1, -1, 1}, 1.0f, {7}, 0.0},
        {"-0.0 to 0.0 is no edge", 0, 0, 0.5f, {-0.0f, 0.0f, 0, 0, 0, 0, 0, 0}, 1.0f, {}, 0.0},
        // A 0 / +5 V gate, the usual sync source: a rise from exactly zero is an edge.
        {"gate from 0, Low", 0, 0, 0.5f, {0, 0.5f, 0.5f, 0.5f, 0, 0.5f, 0.5f, 0.5f}, 0.5f, {1, 5}, 0.0},
        {"gate from 0, High", 1, 0, 0.5f, {0, 0.5f, 0.5f, 0.5f, 0, 0.5f, 0.5f, 0.5f}, 0.5f, {1, 5}, 1.0},
        {"stays positive", 0, 0, 0.5f, {1, 1, 1, 1, 1, 1, 1, 1}, 0.5f, {}, 0.0},
        {"Khz, High, 1 kHz", 1, 1, 0.1f, {-0.25f, 0.75f, 1, 1, 1, 1, 1, 1}, 1.0f, {1}, 0.75},
    };
    for (const Case& c : cases) {
        DirectOsc osc(8);
        osc.setList(osc::kActive, 1);
        osc.setList(osc::kSyncAccuracy, c.accuracy);
        osc.setList(osc::kPitchMode, c.pitchMode);
        osc.fill(osc::kPitch, c.pitch);
        osc.buffer(osc::kSync) = c.sync;
        osc.notifyAll({osc::kSync});
        ModuleInspector::phase(osc.module()) = 0.3;
        // The sync wrapper's previous sample is lastSync: set it through a static step first.
        osc.fill(osc::kSync, c.lastSync);
        osc.notify(osc::kSync, VX_PIN_CHANGED);
        ModuleInspector::phase(osc.module()) = 0.3;
        osc.buffer(osc::kSync) = c.sync;
        osc.notify(osc::kSync, VX_PIN_STREAMING);
        osc.process(0, 8);

        const double increment = ModuleInspector::phaseIncrement(osc.module());
        double phase = 0.3;
        for (int i = 0; i < 8; ++i) {
            if (std::find(c.edges.begin(), c.edges.end(), i) != c.edges.end())
                phase = static_cast<float>(increment * c.edgePhaseFactor);
            EXPECT_NEAR(osc.buffer(osc::kWaveOut)[i], 0.5 * std::sin(2.0 * std::numbers::pi * phase), 1e-5)
                << c.what << " sample " << i;
            phase += increment;
        }
        EXPECT_EQ(ModuleInspector::lastSync(osc.module()), c.sync.back()) << c.what;
    }
    // Khz: the phase at the edge is 0.1 x khzScale x 0.75, rounded to float.
    DirectOsc osc(2);
    osc.setList(osc::kActive, 1);
    osc.setList(osc::kPitchMode, 1);
    osc.fill(osc::kPitch, 0.1f);
    osc.buffer(osc::kSync) = {0.5f, 0.75f};
    osc.notifyAll({osc::kSync});
    osc.buffer(osc::kSync) = {-0.25f, 0.75f};
    osc.process(0, 2); // edge at sample 1, the last: the phase after it is the edge phase plus one increment
    const double edge = static_cast<float>(static_cast<double>(0.1f) * osc::TableStore<osc::ExactTables>::shared().find(44100.0f)->khzScale * 0.75);
    EXPECT_NEAR(ModuleInspector::phase(osc.module()), edge + ModuleInspector::phaseIncrement(osc.module()), 1e-12);
}

TEST(OscConstant, IdleSleepsOnTheCallThatCompletesABlockAndHoldRepeatsTheSampleBefore) {
    Rig idle("audio_osc_a", 256);
    idle.fill("Wave.Out", 7.0f);
    idle.notifyAll();
    idle.process(0, 100, 0);
    idle.process(100, 100, 100);
    EXPECT_EQ(idle.sleepRequests, 0);
    idle.process(200, 56, 200);
    idle.process(0, 44, 256); // third call of 100 samples: countdown -44
    EXPECT_EQ(idle.sleepRequests, 2);
    for (float v : idle.buffer("Wave.Out")) EXPECT_EQ(v, 0.0f);

    Rig hold = activeOsc(64, {{"HOLD: On/Off", 1}});
    auto& out = hold.buffer("Wave.Out");
    for (int i = 0; i < 64; ++i) out[i] = static_cast<float>(i);
    hold.notifyAll();
    hold.process(40, 24, 40);
    for (int i = 40; i < 64; ++i) EXPECT_EQ(out[i], 39.0f);
    out[63] = 5.0f;
    hold.process(0, 40, 64);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(out[i], 5.0f); // offset 0: the last sample of the buffer
    EXPECT_EQ(hold.sleepRequests, 1);
}

// The rounding modes in force: the x87 unit's (what fegetround() reads on x86-64) and the SSE unit's (MXCSR),
// where the routines compute and which they switch; elsewhere the one mode twice.
std::pair<int, int> roundingModes() {
#if defined(__x86_64__)
    const unsigned bits = _mm_getcsr() & _MM_ROUND_MASK;
    const int sse = bits == _MM_ROUND_DOWN ? FE_DOWNWARD
                    : bits == _MM_ROUND_UP ? FE_UPWARD
                    : bits == _MM_ROUND_TOWARD_ZERO ? FE_TOWARDZERO
                                                     : FE_TONEAREST;
    return {std::fegetround(), sse};
#else
    return {std::fegetround(), std::fegetround()};
#endif
}

// Every routine puts back the rounding mode the instance found at open, also under sync.
TEST(OscRender, EveryRoutineRestoresTheRoundingModeOfOpen) {
    std::fesetround(FE_UPWARD);
    {
        for (int16_t mode : {0, 1, 2, 3, 4, 5, 7}) {
            for (const auto& [pitchMode, pitchStreams, syncStreams] :
                 {std::tuple{0, false, false}, std::tuple{0, true, false}, std::tuple{1, true, false},
                  std::tuple{0, true, true}, std::tuple{2, true, true}}) {
                Rig rig = activeOsc(64, {{"Wave Mode", mode}, {"Pitch Mode", static_cast<int16_t>(pitchMode)},
                                         {"Waveform A", 1}, {"Waveform B", 5}});
                auto& sync = rig.buffer("Sync");
                for (int i = 0; i < 64; ++i) sync[i] = (i % 9) < 4 ? -0.5f : 0.5f;
                std::vector<std::string> streaming = {"Phase/Width/Depth +/-10"};
                if (pitchStreams) streaming.push_back("Pitch");
                if (syncStreams) streaming.push_back("Sync");
                rig.notifyAll(streaming);
                rig.process(0, 30, 0);
                EXPECT_EQ(roundingModes(), std::pair(FE_UPWARD, FE_UPWARD)) << "mode " << mode;
                rig.process(30, 34, 30);
                EXPECT_EQ(roundingModes(), std::pair(FE_UPWARD, FE_UPWARD)) << "mode " << mode;
            }
        }
        Rig hold = activeOsc(16, {{"HOLD: On/Off", 1}});
        hold.notifyAll();
        hold.process(0, 16, 0);
        EXPECT_EQ(roundingModes(), std::pair(FE_UPWARD, FE_UPWARD));
    }
    std::fesetround(FE_TONEAREST);
}

// Pitches beyond the tables, in every pitch mode and variant, with and without sync: the tables are never read
// out of bounds (the sanitizer build runs this too) and the phase stays in [0, 1).
TEST(OscRender, PitchesBeyondTheTablesStayInBounds) {
    const float kNaN = std::numeric_limits<float>::quiet_NaN();
    for (float pitch : {4.0f, -4.0f, 1.0e30f, -1.0e30f, kNaN, std::numeric_limits<float>::infinity()}) {
        for (int16_t pitchMode : {0, 1, 2}) {
            for (bool streams : {false, true}) {
                for (int16_t mode : {0, 5}) {
                    DirectOsc osc(32);
                    osc.setList(osc::kActive, 1);
                    osc.setList(osc::kPitchMode, pitchMode);
                    osc.setList(osc::kWaveMode, mode);
                    osc.setList(osc::kWaveformA, osc::kSaw);
                    osc.setList(osc::kWaveformB, osc::kPeak);
                    osc.fill(osc::kPitch, pitch);
                    auto& sync = osc.buffer(osc::kSync);
                    for (int i = 0; i < 32; ++i) sync[i] = i % 7 == 0 ? 1.0f : -1.0f;
                    std::vector<osc::Pin> streaming = {osc::kSync};
                    if (streams) streaming.push_back(osc::kPitch);
                    osc.notifyAll(streaming);
                    osc.process(0, 32);
                    osc.process(3, 29);
                    const double phase = ModuleInspector::phase(osc.module());
                    EXPECT_TRUE(phase >= 0.0 && phase < 1.0) << pitch << " mode " << pitchMode;
                }
            }
        }
    }
    // A call of no samples touches nothing.
    DirectOsc osc(8);
    osc.setList(osc::kActive, 1);
    osc.notifyAll();
    osc.fill(osc::kWaveOut, 3.0f);
    osc.process(8, 0);
    EXPECT_EQ(osc.buffer(osc::kWaveOut)[7], 3.0f);
    EXPECT_EQ(ModuleInspector::phase(osc.module()), 0.0);
}

} // namespace
} // namespace vx::test
