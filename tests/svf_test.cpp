// The state-variable cascade through the host API: frequency responses against the closed form of the stage's
// difference equations, the memory rules, settle detection and Hold, coefficient timing, and hostile values.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>

#include "test_support.h"

namespace vx::test {
namespace {

enum Choice : int16_t { kLpf, kHpf, kBpf, kNotch, kPeakA, kPeakB, kBypass, kOff };
const char* kChoiceNames[] = {"Lpf", "Hpf", "Bpf", "Notch", "Peak A", "Peak B", "Bypass", "Off"};

// The cascade written the plain way, stage after stage over the whole call, from the difference equations:
//   L = L + f B;  H = (x - L) - (d B + 1e-18);  B = B + f H
struct ReferenceCascade {
    float band[8] = {};
    float low[8] = {};

    void run(int16_t choice, int stages, const float* in, float* out, int n, const float* cutoff, bool perSample,
             float d) {
        std::vector<float> signal(in, in + n);
        for (int k = 0; k < stages; ++k) {
            for (int i = 0; i < n; ++i) {
                const float f = std::fabs(perSample ? cutoff[i] : cutoff[0]);
                const float x = signal[i];
                low[k] = low[k] + f * band[k];
                const float h = (x - low[k]) - (d * band[k] + 1.0e-18f);
                band[k] = band[k] + f * h;
                const float outputs[] = {low[k], h, band[k], low[k] + h, x + band[k], low[k] - h};
                signal[i] = outputs[choice];
            }
        }
        std::copy(signal.begin(), signal.end(), out);
    }
};

// A filter rig with Active ON and the given settings, notified at clock 0.
struct FilterRig {
    Rig rig;
    explicit FilterRig(int32_t block, int16_t choice = kLpf, int16_t cascade = 0, int16_t balancing = 0)
        : rig("svar_filter_cascade", block) {
        rig.setList("Filter Choice", choice);
        rig.setList("Cascade", cascade);
        rig.setList("Active", 1);
        rig.setList("Res Balancing", balancing);
    }
};

// The stage's transfer functions, from the z-transform of the difference equations (the offset is a constant and
// drops out): with D(z) = (1 - z^-1)^2 + f d z^-1 (1 - z^-1) + f^2 z^-1,
//   B = f (1 - z^-1) / D,  L = f^2 z^-1 / D,  H = (1 - z^-1)^2 / D.
std::complex<double> stageResponse(int16_t choice, double f, double d, double omega) {
    const std::complex<double> zi = std::polar(1.0, -omega);
    const std::complex<double> one = 1.0;
    const std::complex<double> denominator = (one - zi) * (one - zi) + f * d * zi * (one - zi) + f * f * zi;
    const std::complex<double> band = f * (one - zi) / denominator;
    const std::complex<double> low = f * f * zi / denominator;
    const std::complex<double> high = (one - zi) * (one - zi) / denominator;
    switch (choice) {
    case kLpf: return low;
    case kHpf: return high;
    case kBpf: return band;
    case kNotch: return low + high;
    case kPeakA: return one + band;
    default: return low - high;
    }
}

// The impulse response, rendered in one call, and its spectrum at omega.
std::complex<double> measuredResponse(const std::vector<float>& impulse, double omega) {
    std::complex<double> sum = 0.0;
    for (std::size_t n = 0; n < impulse.size(); ++n) sum += static_cast<double>(impulse[n]) * std::polar(1.0, -omega * n);
    return sum;
}

TEST(SvfCascade, FrequencyResponsesMatchTheClosedFormForOneAndSeveralStages) {
    constexpr int32_t kLength = 8192;
    // Float arithmetic through up to three stages: the measured spectrum agrees with the double-precision
    // closed form to well within 1e-3 of the response's peak magnitude.
    constexpr double kTolerance = 1.0e-3;
    for (int16_t choice = kLpf; choice <= kPeakB; ++choice) {
        for (const auto& [f, resonance] : {std::pair{0.2f, 0.0f}, std::pair{0.6f, 0.5f}, std::pair{1.0f, 0.3f}}) {
            for (int16_t cascade : {0, 2}) {
                FilterRig filter(kLength, choice, cascade);
                Rig& rig = filter.rig;
                rig.fill("Audio_in", 0.0f);
                rig.buffer("Audio_in")[0] = 1.0f;
                rig.fill("Cutoff (0-10v coeff)", f);
                rig.fill("Res 0-10v", resonance);
                rig.notifyAll({"Audio_in"});
                rig.process(0, kLength, 0);
                const double d = static_cast<float>(1.0f - resonance * 1.0f);
                for (double omega : {0.01, 0.1, 0.3, 0.7, 1.5, 3.0}) {
                    const std::complex<double> expected = std::pow(stageResponse(choice, f, d, omega), cascade + 1);
                    const std::complex<double> measured = measuredResponse(rig.buffer("Out"), omega);
                    const double scale = std::max(1.0, std::abs(expected));
                    EXPECT_NEAR(std::abs(measured - expected) / scale, 0.0, kTolerance)
                        << kChoiceNames[choice] << " f " << f << " res " << resonance << " stages " << cascade + 1
                        << " omega " << omega << ": |H| " << std::abs(expected) << " measured " << std::abs(measured);
                }
            }
        }
    }
}

TEST(SvfCascade, LightlyDampedLowPassPeaksAtTheFormsCutoff) {
    constexpr int32_t kLength = 16384;
    constexpr double kRate = 44100.0;
    for (float f : {0.1f, 0.4f, 0.9f}) {
        FilterRig filter(kLength);
        Rig& rig = filter.rig;
        rig.fill("Audio_in", 0.0f);
        rig.buffer("Audio_in")[0] = 1.0f;
        rig.fill("Cutoff (0-10v coeff)", f);
        rig.fill("Res 0-10v", 0.98f); // d = 0.02: the peak sits within a fraction of a percent of the pole
        rig.notifyAll({"Audio_in"});
        rig.process(0, kLength, 0);
        const double fc = kRate / std::numbers::pi * std::asin(f / 2.0);
        double bestHz = 0.0, best = 0.0;
        for (double hz = 0.7 * fc; hz < 1.3 * fc; hz *= 1.0005) {
            const double magnitude = std::abs(measuredResponse(rig.buffer("Out"), 2.0 * std::numbers::pi * hz / kRate));
            if (magnitude > best) best = magnitude, bestHz = hz;
        }
        EXPECT_NEAR(bestHz / fc, 1.0, 0.005) << "f " << f << " peak at " << bestHz << " Hz, fc " << fc << " Hz";
    }
}

// Sequences of settings, compared sample for sample with the reference cascade that keeps its memory the same way.
TEST(SvfCascade, MemoryRulesAndCoefficientTimingMatchThePlainCascade) {
    constexpr int32_t kBlock = 64;
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    FilterRig filter(kBlock);
    Rig& rig = filter.rig;
    ReferenceCascade reference;
    auto& audio = rig.buffer("Audio_in");
    auto& cutoff = rig.buffer("Cutoff (0-10v coeff)");
    auto& resonance = rig.buffer("Res 0-10v");
    rig.fill("Cutoff (0-10v coeff)", 0.3f);
    rig.fill("Res 0-10v", 0.4f);
    rig.notifyAll({"Audio_in"});

    int16_t choice = kLpf, cascade = 0;
    bool cutoffStreams = false;
    float balance = 1.0f;
    int32_t clock = 0;
    auto call = [&](int32_t offset, int32_t count, const std::string& what) {
        for (int32_t i = offset; i < offset + count; ++i) audio[i] = noise(random);
        if (cutoffStreams)
            for (int32_t i = offset; i < offset + count; ++i) cutoff[i] = 0.2f + 0.5f * std::fabs(noise(random));
        rig.process(offset, count, clock);
        std::vector<float> expected(count);
        const float d = static_cast<float>(1.0f - resonance[offset] * balance);
        if (choice == kBypass)
            std::copy_n(audio.begin() + offset, count, expected.begin());
        else
            reference.run(choice, cascade + 1, audio.data() + offset, expected.data(), count, cutoff.data() + offset,
                          cutoffStreams, d);
        for (int32_t i = 0; i < count; ++i)
            ASSERT_EQ(rig.buffer("Out")[offset + i], expected[i]) << what << ", sample " << i;
        clock += count;
    };
    auto setList = [&](const char* pin, int16_t value) {
        rig.setList(pin, value);
        rig.notify(pin, VX_PIN_CHANGED, clock, 0);
    };

    call(0, 64, "Lpf, 1 stage");
    setList("Filter Choice", kHpf), choice = kHpf;
    call(0, 40, "Hpf continues from the Lpf memory");
    call(40, 24, "Hpf at an offset");
    setList("Cascade", 7), cascade = 7;
    call(0, 64, "8 stages");
    setList("Cascade", 0), cascade = 0;
    call(0, 64, "back to 1 stage");
    setList("Cascade", 7), cascade = 7;
    call(0, 64, "8 stages again: stages 2..8 resume their memory");
    setList("Filter Choice", kBypass), choice = kBypass;
    call(0, 64, "Bypass");
    setList("Filter Choice", kNotch), choice = kNotch;
    call(0, 64, "Notch resumes the memory Bypass kept");
    setList("Res Balancing", 1), balance = 0.3f;
    call(0, 64, "Auto balancing with 8 stages");
    setList("Active", 0);
    setList("Active", 1);
    reference = ReferenceCascade{};
    call(0, 64, "Active OFF then ON clears all eight stages");
    cutoffStreams = true;
    rig.notify("Cutoff (0-10v coeff)", VX_PIN_STREAMING, clock, 0);
    call(0, 64, "streaming cutoff: per sample in every stage");
    rig.notify("Res 0-10v", VX_PIN_STREAMING, clock, 0);
    for (int i = 0; i < kBlock; ++i) resonance[i] = 0.1f + 0.01f * i;
    call(0, 16, "streaming resonance: read at the call's first sample");
    call(16, 48, "and again at the next call's");
    rig.instance().reset(1);
    reference = ReferenceCascade{};
    call(0, 64, "reset clears the memory");
}

// However the stages are scheduled, every response at every stage count equals the plain cascade bit for bit.
TEST(SvfCascade, EveryResponseAndStageCountEqualsThePlainCascade) {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (int16_t choice = kLpf; choice <= kPeakB; ++choice) {
        for (int16_t cascade = 0; cascade < 8; ++cascade) {
            for (bool cutoffStreams : {false, true}) {
                FilterRig filter(64, choice, cascade);
                Rig& rig = filter.rig;
                for (float& v : rig.buffer("Audio_in")) v = noise(random);
                for (float& v : rig.buffer("Cutoff (0-10v coeff)")) v = 0.1f + 0.8f * std::fabs(noise(random));
                rig.fill("Res 0-10v", 0.6f);
                rig.notifyAll(cutoffStreams ? std::vector<std::string>{"Audio_in", "Cutoff (0-10v coeff)"}
                                            : std::vector<std::string>{"Audio_in"});
                ReferenceCascade reference;
                std::vector<float> want(64);
                for (const auto& [offset, count] : {std::pair{0, 5}, std::pair{5, 1}, std::pair{6, 58}}) {
                    rig.process(offset, count, offset);
                    reference.run(choice, cascade + 1, rig.buffer("Audio_in").data() + offset, want.data() + offset, count,
                                  rig.buffer("Cutoff (0-10v coeff)").data() + offset, cutoffStreams, 1.0f - 0.6f);
                }
                ASSERT_EQ(rig.buffer("Out"), want) << kChoiceNames[choice] << ", " << cascade + 1 << " stages"
                                                   << (cutoffStreams ? ", streaming cutoff" : "");
            }
        }
    }
}

// The coefficient is |cutoff|: a negative cutoff, static or streaming, filters exactly as its magnitude does.
TEST(SvfCascade, ANegativeCutoffActsAsItsMagnitude) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> input(64);
    for (float& v : input) v = noise(random);
    for (const auto& [choice, cascade] : {std::pair<int16_t, int16_t>{kLpf, 0}, {kBpf, 2}, {kPeakB, 7}}) {
        for (bool cutoffStreams : {false, true}) {
            std::vector<float> outputs[2];
            for (int sign = 0; sign < 2; ++sign) {
                FilterRig filter(64, choice, cascade);
                Rig& rig = filter.rig;
                rig.buffer("Audio_in") = input;
                auto& cutoff = rig.buffer("Cutoff (0-10v coeff)");
                for (int i = 0; i < 64; ++i) cutoff[i] = (sign ? -1.0f : 1.0f) * (cutoffStreams ? 0.03f + 0.001f * i : 0.03f);
                rig.fill("Res 0-10v", 0.5f);
                rig.notifyAll(cutoffStreams ? std::vector<std::string>{"Audio_in", "Cutoff (0-10v coeff)"}
                                            : std::vector<std::string>{"Audio_in"});
                rig.process(0, 64, 0);
                outputs[sign] = rig.buffer("Out");
            }
            EXPECT_EQ(outputs[1], outputs[0]) << kChoiceNames[choice] << ", " << cascade + 1 << " stages"
                                              << (cutoffStreams ? ", streaming cutoff" : ", static cutoff");
        }
    }
}

TEST(SvfCascade, AutoBalanceFollowsTheStageCount) {
    const float expected[] = {1.0f, 0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f, 0.3f};
    for (int16_t cascade = 0; cascade < 8; ++cascade) {
        for (int16_t balancing : {0, 1}) {
            FilterRig filter(32, kBpf, cascade, balancing);
            Rig& rig = filter.rig;
            rig.buffer("Audio_in")[0] = 1.0f;
            rig.fill("Res 0-10v", 1.0f);
            rig.fill("Cutoff (0-10v coeff)", 0.5f);
            rig.notifyAll({"Audio_in"});
            rig.process(0, 32, 0);
            ReferenceCascade reference;
            std::vector<float> want(32);
            const float d = 1.0f - 1.0f * (balancing ? expected[cascade] : 1.0f);
            reference.run(kBpf, cascade + 1, rig.buffer("Audio_in").data(), want.data(), 32,
                          rig.buffer("Cutoff (0-10v coeff)").data(), false, d);
            EXPECT_EQ(rig.buffer("Out"), want) << "stages " << cascade + 1 << " balancing " << balancing;
        }
    }
}

TEST(SvfCascade, SilenceSettlesHandsOverToHoldAndSleepsOneBlockLater) {
    FilterRig filter(64);
    Rig& rig = filter.rig;
    rig.notifyAll();
    ASSERT_EQ(rig.reports.back().state, VX_OUTPUT_STREAMING);
    rig.process(0, 64, 0); // settles at once: every stage holds B = 0 and L = -1e-18 within the threshold
    ASSERT_EQ(rig.reports.back().state, VX_OUTPUT_STATIC);
    EXPECT_EQ(rig.reports.back().clock, 64); // the end of the call that detected it
    EXPECT_NEAR(rig.buffer("Out")[63], -1.0e-18f, 1.0e-24f);
    rig.process(0, 64, 64); // the first Hold call: 128 samples since the notification
    EXPECT_EQ(rig.sleepRequests, 1);
    for (float v : rig.buffer("Out")) EXPECT_EQ(v, rig.buffer("Out")[0]);

    // A notification, even for "Out", re-installs the filter and reports streaming.
    rig.notify("Out", VX_PIN_STATIC, 128, 0);
    EXPECT_EQ(rig.reports.back().state, VX_OUTPUT_STREAMING);
    rig.buffer("Audio_in")[5] = 0.5f; // the rig's static buffer changes under the filter: it filters again
    rig.process(0, 64, 128);
    EXPECT_NE(rig.buffer("Out")[10], rig.buffer("Out")[0]);
}

// The interface's clock wraps after 2^31 - 1 (to 0): settling in the block that crosses the wrap reports the
// static output at the wrapped clock of the block's end, with no overflow on the way (the sanitized build checks).
TEST(SvfCascade, SettlingAcrossTheClockWrapReportsTheWrappedClock) {
    FilterRig filter(64);
    Rig& rig = filter.rig;
    rig.notifyAll();
    rig.process(0, 64, INT32_MAX - 20);
    ASSERT_EQ(rig.reports.back().state, VX_OUTPUT_STATIC);
    EXPECT_EQ(rig.reports.back().clock, 43); // 2^31 - 21 + 64, modulo 2^31
}

// Settled means within 1e-10 over a whole block: an output still creeping by about 1e-6 per block is no
// settled output, and Hold must not freeze it short of where it is going.
TEST(SvfCascade, AnOutputStillMovingByAMillionthKeepsStreaming) {
    FilterRig filter(64);
    Rig& rig = filter.rig;
    rig.fill("Audio_in", 2.0e-6f); // a step from cleared memory: the low-pass output rises towards it
    rig.fill("Cutoff (0-10v coeff)", 0.05f);
    rig.notifyAll();
    int32_t clock = 0;
    for (; clock < 64 * 4; clock += 64) {
        rig.process(0, 64, clock);
        ASSERT_EQ(rig.reports.back().state, VX_OUTPUT_STREAMING) << "handed over at clock " << clock;
    }
    for (; clock < 64 * 400 && rig.reports.back().state == VX_OUTPUT_STREAMING; clock += 64) rig.process(0, 64, clock);
    EXPECT_EQ(rig.reports.back().state, VX_OUTPUT_STATIC);
    EXPECT_NEAR(rig.buffer("Out")[63], 2.0e-6f, 1.0e-10f);
}

TEST(SvfCascade, SettleDetectionOnlyAtOffsetZeroAndHoldRepeatsItsOffset) {
    FilterRig filter(64);
    Rig& rig = filter.rig;
    rig.notifyAll();
    rig.process(10, 54, 10); // settled output, but a call at offset 10 never hands over
    EXPECT_EQ(rig.reports.back().state, VX_OUTPUT_STREAMING);
    rig.process(0, 64, 64);
    EXPECT_EQ(rig.reports.back().state, VX_OUTPUT_STATIC);
    // Hold at a non-zero offset repeats the value found there.
    auto& out = rig.buffer("Out");
    for (int i = 0; i < 64; ++i) out[i] = static_cast<float>(i);
    rig.process(40, 24, 128);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(out[i], static_cast<float>(i));
    for (int i = 40; i < 64; ++i) EXPECT_EQ(out[i], 40.0f);
}

TEST(SvfCascade, DefaultsAreOffStaticAndSleepAfterOneBlockOfZeros) {
    Rig rig("svar_filter_cascade", 32);
    rig.fill("Out", 3.0f);
    rig.buffer("Audio_in")[0] = 1.0f;
    rig.notifyAll({"Audio_in"});
    EXPECT_EQ(rig.reports.back().state, VX_OUTPUT_STATIC);
    rig.process(0, 16, 0);
    EXPECT_EQ(rig.sleepRequests, 0);
    rig.process(16, 16, 16);
    EXPECT_EQ(rig.sleepRequests, 1);
    for (float v : rig.buffer("Out")) EXPECT_EQ(v, 0.0f);

    // The Off choice while active: static, reported after the routine is installed; Bypass streams and never sleeps.
    FilterRig off(32, kOff);
    off.rig.notifyAll({"Audio_in"});
    EXPECT_EQ(off.rig.reports.back().state, VX_OUTPUT_STATIC);
    FilterRig bypass(32, kBypass);
    bypass.rig.fill("Audio_in", 0.25f);
    bypass.rig.notifyAll();
    EXPECT_EQ(bypass.rig.reports.back().state, VX_OUTPUT_STREAMING);
    for (int i = 0; i < 4; ++i) bypass.rig.process(0, 32, 32 * i);
    EXPECT_EQ(bypass.rig.sleepRequests, 0);
    EXPECT_EQ(bypass.rig.buffer("Out")[31], 0.25f);
}

// A NaN or infinite sample must not latch: from the next call on the filter runs again from rest, as the plain
// cascade from cleared memory does.
TEST(SvfCascade, ANonFiniteMemoryRecoversFromTheNextCall) {
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        FilterRig filter(64, kBpf, 2);
        Rig& rig = filter.rig;
        auto& audio = rig.buffer("Audio_in");
        for (int i = 0; i < 64; ++i) audio[i] = std::sin(i * 0.3f) * 0.5f;
        audio[10] = bad;
        rig.fill("Cutoff (0-10v coeff)", 0.3f);
        rig.fill("Res 0-10v", 0.9f);
        rig.notifyAll({"Audio_in"});
        rig.process(0, 64, 0);
        EXPECT_FALSE(std::isfinite(rig.buffer("Out")[63])) << bad << ": the call itself stays as computed";
        audio[10] = std::sin(10 * 0.3f) * 0.5f;
        rig.process(0, 64, 64);
        ReferenceCascade reference;
        std::vector<float> want(64);
        reference.run(kBpf, 3, audio.data(), want.data(), 64, rig.buffer("Cutoff (0-10v coeff)").data(), false,
                      1.0f - 0.9f);
        EXPECT_EQ(rig.buffer("Out"), want) << bad;
    }
}

// Nothing is clamped, but no value may crash the module or make it read or write out of bounds (the sanitizer
// build runs this too), and a cascade field the list cannot deliver still runs one to eight stages.
TEST(SvfCascade, HostileValuesNeitherCrashNorLeaveTheEightStages) {
    const float kInf = std::numeric_limits<float>::infinity();
    const float kNaN = std::numeric_limits<float>::quiet_NaN();
    for (float value : {kNaN, kInf, -kInf, 1.0e30f, -1.0e30f, 3.0f}) {
        for (const char* pin : {"Cutoff (0-10v coeff)", "Res 0-10v", "Audio_in"}) {
            FilterRig filter(32, kPeakB, 7);
            filter.rig.fill("Audio_in", 0.5f);
            filter.rig.fill(pin, value);
            filter.rig.notifyAll({"Audio_in"});
            for (int i = 0; i < 8; ++i) filter.rig.process(0, 32, 32 * i);
        }
    }
    for (const auto& [field, stages] : {std::pair<int16_t, int>{100, 8}, {-5, 1}, {32767, 8}, {-32768, 1}}) {
        FilterRig filter(32, kLpf);
        Rig& rig = filter.rig;
        for (int i = 0; i < 32; ++i) rig.buffer("Audio_in")[i] = (i % 5) * 0.1f;
        rig.setList("Cascade", field);
        rig.notifyAll({"Audio_in"});
        rig.process(0, 32, 0);
        ReferenceCascade reference;
        std::vector<float> want(32);
        reference.run(kLpf, stages, rig.buffer("Audio_in").data(), want.data(), 32,
                      rig.buffer("Cutoff (0-10v coeff)").data(), false, 1.0f);
        EXPECT_EQ(rig.buffer("Out"), want) << "cascade field " << field;
    }
}

} // namespace
} // namespace vx::test
