// What a user would pick instead, doing the same job on the same buffers: oscillators, filters, mixing laws.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <string>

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

// Compiled twice: as it is, and by peers_o2.cpp at -O2 with names ending in @O2.
#ifndef VX_PEER_SUFFIX
#define VX_PEER_SUFFIX ""
#define VX_PEER_REGISTER registerPeerBenchmarks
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

// Peers are written as their authors would: state in locals for the loop, stored back at its end (a phase
// captured by reference would be reloaded through memory on every sample).

// A saw of the same 45 harmonics summed with std::sin per harmonic and sample: the cost the tables avoid.
void additiveSaw(benchmark::State& state) {
    double phase = 0.0;
    oscillatorPeer(state, [&](std::vector<float>& out) {
        double p = phase;
        for (float& v : out) {
            double sum = 0.0;
            for (int h = 1; h <= 45; ++h) sum -= std::sin(2.0 * std::numbers::pi * h * p) / h;
            v = static_cast<float>(0.3 * sum);
            p += kIncrement;
            p -= std::floor(p);
        }
        phase = p;
    });
}

// The same 45 harmonics by phasor rotation: each harmonic a unit complex number turned by its own step per sample
// (re-normalised once a block against drift), the additive synthesist's usual way.
void additiveSawRotation(benchmark::State& state) {
    constexpr int kHarmonics = 45;
    double re[kHarmonics], im[kHarmonics], stepRe[kHarmonics], stepIm[kHarmonics];
    for (int h = 0; h < kHarmonics; ++h) {
        re[h] = 1.0, im[h] = 0.0;
        stepRe[h] = std::cos(2.0 * std::numbers::pi * (h + 1) * kIncrement);
        stepIm[h] = std::sin(2.0 * std::numbers::pi * (h + 1) * kIncrement);
    }
    oscillatorPeer(state, [&](std::vector<float>& out) {
        for (float& v : out) {
            double sum = 0.0;
            for (int h = 0; h < kHarmonics; ++h) {
                const double r = re[h] * stepRe[h] - im[h] * stepIm[h];
                im[h] = re[h] * stepIm[h] + im[h] * stepRe[h];
                re[h] = r;
                sum -= im[h] / (h + 1);
            }
            v = static_cast<float>(0.3 * sum);
        }
        for (int h = 0; h < kHarmonics; ++h) {
            const double norm = 1.0 / std::sqrt(re[h] * re[h] + im[h] * im[h]);
            re[h] *= norm, im[h] *= norm;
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
        double p = phase;
        for (float& v : out) {
            const double y = 512.0 * p;
            const double n = std::floor(y);
            const int i = static_cast<int>(n);
            v = static_cast<float>(table[i] + (y - n) * (table[i + 1] - table[i]));
            p += kIncrement;
            if (p >= 1.0) p -= 1.0;
        }
        phase = p;
    });
}

// The same table read the fixed-point way: a 32-bit phase that wraps by itself, nine bits of index, the rest the
// fraction.
void tableReadFixedPoint(benchmark::State& state) {
    static std::vector<float> table = [] {
        std::vector<float> t(513);
        for (int j = 0; j <= 512; ++j) t[j] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * j / 512.0));
        return t;
    }();
    const auto step = static_cast<uint32_t>(std::llround(kIncrement * 4294967296.0));
    uint32_t phase = 0;
    oscillatorPeer(state, [&](std::vector<float>& out) {
        uint32_t p = phase;
        for (float& v : out) {
            const uint32_t i = p >> 23;
            const float f = static_cast<float>(p & 0x7FFFFF) * (1.0f / 8388608.0f);
            v = table[i] + f * (table[i + 1] - table[i]);
            p += step;
        }
        phase = p;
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
        double p = phase;
        for (float& v : out) {
            v = static_cast<float>(0.5 * ((2.0 * p - 1.0) - blep(p, kIncrement)));
            p += kIncrement;
            if (p >= 1.0) p -= 1.0;
        }
        phase = p;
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
// Faust's own eight stages in series, seq(8, fi.svf.lp): one generated loop, as a Faust user writes a cascade.
void faustSvfSeq8(benchmark::State& state) {
    FaustSvfSeq8 cascade;
    cascade.init(static_cast<int>(kRate));
    filterPeer(state, [&](const std::vector<float>& in, std::vector<float>& out) {
        float* input[] = {const_cast<float*>(in.data())};
        float* output[] = {out.data()};
        cascade.compute(kBlock, input, output);
    });
}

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

// The voice patch's shape written by hand as one fused loop per voice, as an engineer writes it in an afternoon:
// polyBLEP saw, two Chamberlin stages, a linear gate, a constant-power pan, summed into two channels. The
// voices of the voice benchmark (notes 36 to 99, sounding, past the attack); ns per sample of the two channels.
void fusedVoiceLoop(benchmark::State& state) {
    struct Voice {
        float phase = 0.0f, step = 0.0f, gain = 0.0f, left = 0.0f, right = 0.0f;
        float band[2] = {}, low[2] = {};
    };
    std::vector<Voice> voices(kVoices);
    for (int v = 0; v < kVoices; ++v) {
        voices[v].step = static_cast<float>(440.0 * std::pow(2.0, (36 + v - 69) / 12.0) / kVoiceRate);
        voices[v].left = static_cast<float>(std::cos(0.25 * std::numbers::pi));
        voices[v].right = static_cast<float>(std::sin(0.25 * std::numbers::pi));
    }
    volatile float coefficient = 0.2f, damping = 0.5f; // read through volatile: see chamberlin
    const float f = coefficient, d = damping;
    const auto gateStep = static_cast<float>(1.0 / (0.005 * kVoiceRate));
    std::vector<float> left(kVoiceBlock), right(kVoiceBlock);
    auto kernel = [&] {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        for (Voice& voice : voices) {
            float phase = voice.phase, gain = voice.gain;
            float b0 = voice.band[0], l0 = voice.low[0], b1 = voice.band[1], l1 = voice.low[1];
            const float dt = voice.step, gl = voice.left, gr = voice.right;
            for (int32_t i = 0; i < kVoiceBlock; ++i) {
                float y = 2.0f * phase - 1.0f;
                if (phase < dt) {
                    const float t = phase / dt;
                    y -= t + t - t * t - 1.0f;
                } else if (phase > 1.0f - dt) {
                    const float t = (phase - 1.0f) / dt;
                    y -= t * t + t + t + 1.0f;
                }
                phase += dt;
                if (phase >= 1.0f) phase -= 1.0f;
                l0 += f * b0;
                const float h0 = y - l0 - d * b0;
                b0 += f * h0;
                l1 += f * b1;
                const float h1 = l0 - l1 - d * b1;
                b1 += f * h1;
                gain = std::min(1.0f, gain + gateStep);
                const float out = l1 * gain;
                left[i] += out * gl;
                right[i] += out * gr;
            }
            voice.phase = phase, voice.gain = gain;
            voice.band[0] = b0, voice.low[0] = l0, voice.band[1] = b1, voice.low[1] = l1;
        }
    };
    for (int i = 0; i < 40; ++i) kernel(); // past the attack, as the voice benchmark
    if (!plausible(left, 0.2f, 64.0f)) state.SkipWithError("the voices rendered no sound");
    for (auto _ : state) {
        kernel();
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::ClobberMemory();
    }
    countSamples(state, kVoiceBlock);
}

#ifdef VX_HAVE_FAUST
// The same 64 voices as one Faust program (bench/faust/voices_64.dsp).
void faustVoices(benchmark::State& state) {
    auto voices = std::make_unique<FaustVoices64>();
    voices->init(static_cast<int>(kVoiceRate));
    std::vector<float> left(kVoiceBlock), right(kVoiceBlock);
    float* outputs[] = {left.data(), right.data()};
    for (int i = 0; i < 40; ++i) voices->compute(kVoiceBlock, nullptr, outputs);
    if (!plausible(left, 0.2f, 64.0f)) state.SkipWithError("the voices rendered no sound");
    for (auto _ : state) {
        voices->compute(kVoiceBlock, nullptr, outputs);
        benchmark::DoNotOptimize(left.data());
        benchmark::ClobberMemory();
    }
    countSamples(state, kVoiceBlock);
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

void VX_PEER_REGISTER() {
    registerBenchmark(std::string("peer/additive_saw_std_sin") + VX_PEER_SUFFIX, "yardstick/fill", additiveSaw);
    registerBenchmark(std::string("peer/additive_saw_rotation") + VX_PEER_SUFFIX, "yardstick/fill", additiveSawRotation);
    registerBenchmark(std::string("peer/table_read_std_floor") + VX_PEER_SUFFIX, "yardstick/fill", tableRead);
    registerBenchmark(std::string("peer/table_read_fixed_point") + VX_PEER_SUFFIX, "yardstick/fill", tableReadFixedPoint);
    registerBenchmark(std::string("peer/polyblep_saw") + VX_PEER_SUFFIX, "yardstick/fill", polyBlepSaw);
#ifdef VX_HAVE_FAUST
    registerBenchmark(std::string("peer/faust_os_sawtooth") + VX_PEER_SUFFIX, "yardstick/fill", faustSawtooth);
#endif
#ifdef VX_HAVE_STK
    registerBenchmark(std::string("peer/stk_blitsaw") + VX_PEER_SUFFIX, "yardstick/fill", stkBlitSaw);
    registerBenchmark(std::string("peer/stk_sinewave") + VX_PEER_SUFFIX, "yardstick/fill", stkSineWave);
#endif
    registerBenchmark(std::string("peer/chamberlin_1_stage") + VX_PEER_SUFFIX, "yardstick/copy", chamberlin<1>);
    registerBenchmark(std::string("peer/chamberlin_8_stages") + VX_PEER_SUFFIX, "yardstick/copy", chamberlin<8>);
    registerBenchmark(std::string("peer/trapezoidal_svf") + VX_PEER_SUFFIX, "yardstick/copy", trapezoidalSvf);
#ifdef VX_HAVE_STK
    registerBenchmark(std::string("peer/stk_biquad") + VX_PEER_SUFFIX, "yardstick/copy", stkBiQuad);
#endif
#ifdef VX_HAVE_FAUST
    registerBenchmark(std::string("peer/faust_fi_svf_lp") + VX_PEER_SUFFIX, "yardstick/copy", faustSvf<1>);
    registerBenchmark(std::string("peer/faust_fi_svf_lp_x8") + VX_PEER_SUFFIX, "yardstick/copy", faustSvf<8>);
    registerBenchmark(std::string("peer/faust_fi_svf_lp_seq8") + VX_PEER_SUFFIX, "yardstick/copy", faustSvfSeq8);
#endif
    // The voice patch's peers: against the fused loop, the voice benchmarks' yardstick.
    registerBenchmark(std::string("peer/fused_voice_loop_64") + VX_PEER_SUFFIX, "", fusedVoiceLoop);
#ifdef VX_HAVE_FAUST
    registerBenchmark(std::string("peer/faust_voices_64") + VX_PEER_SUFFIX, std::string("peer/fused_voice_loop_64") + VX_PEER_SUFFIX, faustVoices);
#endif
    registerBenchmark(std::string("peer/plain_mix_static") + VX_PEER_SUFFIX, "yardstick/two_in_one_out", plainMix<false>);
    registerBenchmark(std::string("peer/plain_mix_per_sample") + VX_PEER_SUFFIX, "yardstick/two_in_one_out", plainMix<true>);
    registerBenchmark(std::string("peer/plain_pan_static") + VX_PEER_SUFFIX, "yardstick/one_in_two_out", plainPan<false>);
    registerBenchmark(std::string("peer/plain_pan_per_sample") + VX_PEER_SUFFIX, "yardstick/one_in_two_out", plainPan<true>);
}

} // namespace vx::bench
