// What a user would pick instead, doing the same job on the same buffers: oscillators, filters, mixing laws.
#include <cmath>
#include <memory>
#include <numbers>

#include "bench_registry.h"
#include "bench_support.h"

#ifdef VX_HAVE_STK
#include <stk/BiQuad.h>
#include <stk/BlitSaw.h>
#include <stk/SineWave.h>
#endif
#ifdef VX_HAVE_FAUST
#include "faust_peers.h"
#endif

namespace vx::bench {

namespace {

constexpr double kHz = 440.0;
constexpr double kIncrement = kHz / kRate;

// Every oscillator peer must produce a waveform of plausible size; a kernel the compiler dropped does not.
bool plausible(const std::vector<float>& out, float low, float high) {
    float peak = 0.0f;
    for (float v : out) {
        if (!std::isfinite(v)) return false;
        peak = std::max(peak, std::fabs(v));
    }
    return peak > low && peak < high;
}

template <class Kernel>
void oscillatorPeer(benchmark::State& state, Kernel kernel, float low = 0.2f, float high = 2.0f) {
    std::vector<float> out(kBlock);
    kernel(out);
    if (!plausible(out, low, high)) state.SkipWithError("the peer did not render a waveform");
    for (auto _ : state) {
        kernel(out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    countSamples(state, kBlock);
}

// A saw of the same 45 harmonics summed with std::sin per harmonic and sample: the cost the tables avoid.
void additiveSaw(benchmark::State& state) {
    double phase = 0.0;
    oscillatorPeer(state, [&](std::vector<float>& out) {
        for (float& v : out) {
            double sum = 0.0;
            for (int h = 1; h <= 45; ++h) sum -= std::sin(2.0 * std::numbers::pi * h * phase) / h;
            v = static_cast<float>(0.3 * sum);
            phase += kIncrement;
            phase -= std::floor(phase);
        }
    });
}

// A plain linearly interpolated 512-point table read with a double phase and std::floor.
void tableRead(benchmark::State& state) {
    static std::vector<float> table = [] {
        std::vector<float> t(513);
        for (int j = 0; j <= 512; ++j) t[j] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * j / 512.0));
        return t;
    }();
    double phase = 0.0;
    oscillatorPeer(state, [&](std::vector<float>& out) {
        for (float& v : out) {
            const double y = 512.0 * phase;
            const double n = std::floor(y);
            const int i = static_cast<int>(n);
            v = static_cast<float>(table[i] + (y - n) * (table[i + 1] - table[i]));
            phase += kIncrement;
            if (phase >= 1.0) phase -= 1.0;
        }
    });
}

// The textbook PolyBLEP saw.
void polyBlepSaw(benchmark::State& state) {
    double phase = 0.0;
    auto blep = [](double t, double dt) {
        if (t < dt) {
            t /= dt;
            return t + t - t * t - 1.0;
        }
        if (t > 1.0 - dt) {
            t = (t - 1.0) / dt;
            return t * t + t + t + 1.0;
        }
        return 0.0;
    };
    oscillatorPeer(state, [&](std::vector<float>& out) {
        for (float& v : out) {
            v = static_cast<float>(0.5 * ((2.0 * phase - 1.0) - blep(phase, kIncrement)));
            phase += kIncrement;
            if (phase >= 1.0) phase -= 1.0;
        }
    });
}

#ifdef VX_HAVE_STK
void stkBlitSaw(benchmark::State& state) {
    stk::Stk::setSampleRate(kRate);
    stk::BlitSaw saw(kHz);
    oscillatorPeer(state, [&](std::vector<float>& out) {
        for (float& v : out) v = static_cast<float>(saw.tick());
    });
}

void stkSineWave(benchmark::State& state) {
    stk::Stk::setSampleRate(kRate);
    stk::SineWave sine;
    sine.setFrequency(kHz);
    oscillatorPeer(state, [&](std::vector<float>& out) {
        for (float& v : out) v = static_cast<float>(sine.tick());
    });
}

void stkBiQuad(benchmark::State& state);
#endif

#ifdef VX_HAVE_FAUST
void faustSawtooth(benchmark::State& state) {
    FaustSaw saw;
    saw.init(static_cast<int>(kRate));
    oscillatorPeer(state, [&](std::vector<float>& out) {
        float* outputs[] = {out.data()};
        saw.compute(kBlock, nullptr, outputs);
    });
}
#endif

// Filters: noise through a low-pass, checked to be smoother than its input.
template <class Kernel>
void filterPeer(benchmark::State& state, Kernel kernel) {
    const std::vector<float> in = noise(kBlock, 9);
    std::vector<float> out(kBlock);
    kernel(in, out);
    double roughIn = 0.0, roughOut = 0.0;
    for (int32_t i = 1; i < kBlock; ++i) {
        roughIn += std::fabs(in[i] - in[i - 1]);
        roughOut += std::fabs(out[i] - out[i - 1]);
    }
    if (!(roughOut > 0.0 && roughOut < 0.5 * roughIn)) state.SkipWithError("the peer did not low-pass");
    for (auto _ : state) {
        benchmark::DoNotOptimize(in.data());
        kernel(in, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    countSamples(state, kBlock);
}

// The textbook Chamberlin stage, written plainly; Stages of them one after another over the block.
template <int Stages>
void chamberlin(benchmark::State& state) {
    float band[Stages] = {}, low[Stages] = {};
    // Read through volatile: a local the compiler can see may be folded away (DoNotOptimize on it is not enough).
    volatile float coefficient = 0.4f, damping = 1.0f;
    const float f = coefficient, d = damping;
    filterPeer(state, [&](const std::vector<float>& in, std::vector<float>& out) {
        for (int k = 0; k < Stages; ++k) {
            const float* source = k == 0 ? in.data() : out.data();
            float b = band[k], l = low[k];
            for (int32_t i = 0; i < kBlock; ++i) {
                l += f * b;
                const float h = source[i] - l - d * b;
                b += f * h;
                out[i] = l;
            }
            band[k] = b;
            low[k] = l;
        }
    });
}

// The trapezoidal (zero-delay feedback) state-variable filter from its published equations.
void trapezoidalSvf(benchmark::State& state) {
    const double g = std::tan(std::numbers::pi * 2000.0 / kRate), k = 1.0 / 0.707;
    const double a1 = 1.0 / (1.0 + g * (g + k)), a2 = g * a1, a3 = g * a2;
    double ic1 = 0.0, ic2 = 0.0;
    filterPeer(state, [&](const std::vector<float>& in, std::vector<float>& out) {
        for (int32_t i = 0; i < kBlock; ++i) {
            const double v3 = in[i] - ic2;
            const double v1 = a1 * ic1 + a2 * v3;
            const double v2 = ic2 + a2 * ic1 + a3 * v3;
            ic1 = 2.0 * v1 - ic1;
            ic2 = 2.0 * v2 - ic2;
            out[i] = static_cast<float>(v2);
        }
    });
}

#ifdef VX_HAVE_STK
void stkBiQuad(benchmark::State& state) {
    stk::Stk::setSampleRate(kRate);
    stk::BiQuad biquad;
    // The common low-pass coefficients (RBJ) at 2 kHz, Q 0.707.
    const double w = 2.0 * std::numbers::pi * 2000.0 / kRate, alpha = std::sin(w) / (2.0 * 0.707);
    const double a0 = 1.0 + alpha, c = std::cos(w);
    biquad.setCoefficients((1.0 - c) / 2.0 / a0, (1.0 - c) / a0, (1.0 - c) / 2.0 / a0, -2.0 * c / a0, (1.0 - alpha) / a0);
    filterPeer(state, [&](const std::vector<float>& in, std::vector<float>& out) {
        for (int32_t i = 0; i < kBlock; ++i) out[i] = static_cast<float>(biquad.tick(in[i]));
    });
}
#endif

#ifdef VX_HAVE_FAUST
template <int Stages>
void faustSvf(benchmark::State& state) {
    std::vector<std::unique_ptr<FaustSvf>> stages;
    for (int k = 0; k < Stages; ++k) {
        stages.push_back(std::make_unique<FaustSvf>());
        stages.back()->init(static_cast<int>(kRate));
    }
    std::vector<float> scratch(kBlock);
    filterPeer(state, [&](const std::vector<float>& in, std::vector<float>& out) {
        float* input[] = {const_cast<float*>(in.data())};
        float* output[] = {out.data()};
        stages[0]->compute(kBlock, input, output);
        for (int k = 1; k < Stages; ++k) {
            std::copy(out.begin(), out.end(), scratch.begin());
            float* from[] = {scratch.data()};
            stages[k]->compute(kBlock, from, output);
        }
    });
}
#endif

// The mixing and panning laws as a plain loop: the Balanced law, static and per sample.
template <bool PerSample>
void plainMix(benchmark::State& state) {
    const std::vector<float> a = noise(kBlock, 5), b = noise(kBlock, 6), m = noise(kBlock, 7);
    std::vector<float> out(kBlock);
    for (auto _ : state) {
        benchmark::DoNotOptimize(a.data());
        if (PerSample) {
            for (int32_t i = 0; i < kBlock; ++i) {
                const double c = 0.5 * m[i] + 0.5;
                out[i] = static_cast<float>((1.0 - c) * a[i] + c * b[i]);
            }
        } else {
            const double c = 0.5 * m[0] + 0.5;
            for (int32_t i = 0; i < kBlock; ++i) out[i] = static_cast<float>((1.0 - c) * a[i] + c * b[i]);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    countSamples(state, kBlock);
}

template <bool PerSample>
void plainPan(benchmark::State& state) {
    const std::vector<float> x = noise(kBlock, 3), m = noise(kBlock, 4);
    std::vector<float> left(kBlock), right(kBlock);
    for (auto _ : state) {
        benchmark::DoNotOptimize(x.data());
        if (PerSample) {
            for (int32_t i = 0; i < kBlock; ++i) {
                const double s = x[i];
                const double cs = (0.5 * m[i] + 0.5) * s;
                right[i] = static_cast<float>(cs);
                left[i] = static_cast<float>(s - cs);
            }
        } else {
            const double c = 0.5 * m[0] + 0.5;
            for (int32_t i = 0; i < kBlock; ++i) {
                left[i] = static_cast<float>(x[i] * (1.0 - c));
                right[i] = static_cast<float>(x[i] * c);
            }
        }
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::ClobberMemory();
    }
    countSamples(state, kBlock);
}

} // namespace

void registerPeerBenchmarks() {
    registerBenchmark("peer/additive_saw_std_sin", "yardstick/fill", additiveSaw);
    registerBenchmark("peer/table_read_std_floor", "yardstick/fill", tableRead);
    registerBenchmark("peer/polyblep_saw", "yardstick/fill", polyBlepSaw);
#ifdef VX_HAVE_FAUST
    registerBenchmark("peer/faust_os_sawtooth", "yardstick/fill", faustSawtooth);
#endif
#ifdef VX_HAVE_STK
    registerBenchmark("peer/stk_blitsaw", "yardstick/fill", stkBlitSaw);
    registerBenchmark("peer/stk_sinewave", "yardstick/fill", stkSineWave);
#endif
    registerBenchmark("peer/chamberlin_1_stage", "yardstick/copy", chamberlin<1>);
    registerBenchmark("peer/chamberlin_8_stages", "yardstick/copy", chamberlin<8>);
    registerBenchmark("peer/trapezoidal_svf", "yardstick/copy", trapezoidalSvf);
#ifdef VX_HAVE_STK
    registerBenchmark("peer/stk_biquad", "yardstick/copy", stkBiQuad);
#endif
#ifdef VX_HAVE_FAUST
    registerBenchmark("peer/faust_fi_svf_lp", "yardstick/copy", faustSvf<1>);
    registerBenchmark("peer/faust_fi_svf_lp_x8", "yardstick/copy", faustSvf<8>);
#endif
    registerBenchmark("peer/plain_mix_static", "yardstick/two_in_one_out", plainMix<false>);
    registerBenchmark("peer/plain_mix_per_sample", "yardstick/two_in_one_out", plainMix<true>);
    registerBenchmark("peer/plain_pan_static", "yardstick/one_in_two_out", plainPan<false>);
    registerBenchmark("peer/plain_pan_per_sample", "yardstick/one_in_two_out", plainPan<true>);
}

} // namespace vx::bench
