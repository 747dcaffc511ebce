// The cascade: `stages` stages in series, in place through the output buffer, each stage reading the 32-bit
// values the previous one wrote.
//
// Each stage is a recurrence whose every sample waits on the one before it, so running the stages one after
// another over the call leaves the processor idle most of the time. Instead the stages advance together, each one
// sample behind the previous: at step t stage k works on sample t - k, taking the value stage k - 1 produced at
// step t - 1. Every stage still sees the same inputs in the same order, so the output is the same, bit for bit,
// as running them one after another; but the eight recurrences now overlap.
//
// Where SSE is there and the cascade has five to eight stages, the steps in which every stage has a sample run the
// stages in vector lanes (stage k in lane k of two vectors), so a step of eight stages costs about what a step of
// one does; each lane does the same single-precision operations in the same order as the scalar step. Up to four
// stages the scalar steps keep up with one stage's latency by themselves.
#pragma once

#include <cmath>
#include <cstdint>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "svf_stage.h"

namespace vx::svf {

template <bool PerSampleCutoff>
inline float cutoffAt(const float* cutoff, int32_t i) {
    return std::fabs(PerSampleCutoff ? cutoff[i] : cutoff[0]);
}

#if defined(__SSE__)
// Steps t in [from, to) of S (5 to 8) stages (every stage has its sample), stage k in lane k % 4 of vector k / 4. The
// stages' memory and the carried values come in and go out through the arrays of the scalar steps.
template <Response R, bool PerSampleCutoff, int S>
__attribute__((always_inline)) inline void stepStagesInLanes(float* band, float* low, float* carry, const float* in, float* out,
                                                             int32_t from, int32_t to, const float* cutoff, float d) {
    static_assert(S > 4 && S <= 8, "two vectors of four lanes");
    constexpr int W = 2;
    float lanes[3][4 * W] = {};
    for (int k = 0; k < S; ++k) {
        lanes[0][k] = band[k];
        lanes[1][k] = low[k];
        lanes[2][k] = carry[k];
    }
    __m128 b[W], l[W], c[W], f[W];
    for (int w = 0; w < W; ++w) {
        b[w] = _mm_loadu_ps(lanes[0] + 4 * w);
        l[w] = _mm_loadu_ps(lanes[1] + 4 * w);
        c[w] = _mm_loadu_ps(lanes[2] + 4 * w);
        f[w] = _mm_set1_ps(cutoffAt<false>(cutoff, 0));
    }
    if constexpr (PerSampleCutoff) { // lane k takes the cutoff of its sample, t - k
        float back[4 * W] = {};
        for (int k = 0; k < S - 1; ++k) back[k] = cutoffAt<true>(cutoff, from - 1 - k); // shifted up at step `from`
        for (int w = 0; w < W; ++w) f[w] = _mm_loadu_ps(back + 4 * w);
    }
    const __m128 damping = _mm_set1_ps(d), offset = _mm_set1_ps(kDenormalOffset);
    // Moves every lane up by one (across the vectors) and puts `first` into lane 0.
    auto shiftIn = [](__m128* v, float first) __attribute__((always_inline)) {
        const __m128 top = _mm_shuffle_ps(v[0], v[0], _MM_SHUFFLE(3, 3, 3, 3));
        v[1] = _mm_move_ss(_mm_shuffle_ps(v[1], v[1], _MM_SHUFFLE(2, 1, 0, 0)), top);
        v[0] = _mm_move_ss(_mm_shuffle_ps(v[0], v[0], _MM_SHUFFLE(2, 1, 0, 0)), _mm_set_ss(first));
    };
    for (int32_t t = from; t < to; ++t) {
        __m128 x[W] = {c[0], c[1]};
        shiftIn(x, in[t]);
        if constexpr (PerSampleCutoff) shiftIn(f, cutoffAt<true>(cutoff, t));
        for (int w = 0; w < W; ++w) {
            l[w] = _mm_add_ps(l[w], _mm_mul_ps(f[w], b[w]));
            const __m128 high = _mm_sub_ps(_mm_sub_ps(x[w], l[w]), _mm_add_ps(_mm_mul_ps(damping, b[w]), offset));
            b[w] = _mm_add_ps(b[w], _mm_mul_ps(f[w], high));
            if constexpr (R == Response::Lpf) c[w] = l[w];
            if constexpr (R == Response::Hpf) c[w] = high;
            if constexpr (R == Response::Bpf) c[w] = b[w];
            if constexpr (R == Response::Notch) c[w] = _mm_add_ps(l[w], high);
            if constexpr (R == Response::PeakA) c[w] = _mm_add_ps(x[w], b[w]);
            if constexpr (R == Response::PeakB) c[w] = _mm_sub_ps(l[w], high);
        }
        const __m128 last = c[(S - 1) / 4];
        out[t - (S - 1)] = _mm_cvtss_f32(_mm_shuffle_ps(last, last, _MM_SHUFFLE(0, 0, 0, (S - 1) % 4)));
    }
    for (int w = 0; w < W; ++w) {
        _mm_storeu_ps(lanes[0] + 4 * w, b[w]);
        _mm_storeu_ps(lanes[1] + 4 * w, l[w]);
        _mm_storeu_ps(lanes[2] + 4 * w, c[w]);
    }
    for (int k = 0; k < S; ++k) {
        band[k] = lanes[0][k];
        low[k] = lanes[1][k];
        carry[k] = lanes[2][k];
    }
}
#endif

// Stages 1..S advanced together over n samples.
template <Response R, bool PerSampleCutoff, int S>
void runStagesTogether(StageState* state, const float* in, float* out, int32_t n, const float* cutoff, float d) {
    float band[S], low[S], carry[S];
    for (int k = 0; k < S; ++k) {
        band[k] = state[k].band;
        low[k] = state[k].low;
        carry[k] = 0.0f;
    }
    // One step: stage k (highest first, so carry[k - 1] is still last step's value) on sample t - k.
    // Always inlined: called out of line (as GCC chose for two stages) it keeps the stages' state on the stack.
    auto step = [&](int32_t t, bool edge) __attribute__((always_inline)) {
        for (int k = S - 1; k >= 0; --k) {
            const int32_t i = t - k;
            if (edge && (i < 0 || i >= n)) continue;
            const float x = k == 0 ? in[i] : carry[k - 1];
            carry[k] = stageStep<R>(x, cutoffAt<PerSampleCutoff>(cutoff, i), d, band[k], low[k]);
            if (k == S - 1) out[i] = carry[k];
        }
    };
    const int32_t steps = n + S - 1;
    const int32_t fullFrom = S - 1, fullTo = n; // steps in which every stage has a sample
    int32_t t = 0;
    for (; t < fullFrom && t < steps; ++t) step(t, true);
#if defined(__SSE__)
    // Up to four stages the scalar steps keep up with one stage's latency (measured: lanes were no faster, at four
    // stages slower); from five on they fall behind and the two vectors of lanes win (5 to 8 stages: 4.4 instead
    // of 6.6 to 7.0 ns a sample).
    if constexpr (S > 4) {
        if (fullTo - t >= 4) {
            stepStagesInLanes<R, PerSampleCutoff, S>(band, low, carry, in, out, t, fullTo, cutoff, d);
            t = fullTo;
        }
    }
#endif
    for (; t < fullTo; ++t) step(t, false);
    for (; t < steps; ++t) step(t, true);
    for (int k = 0; k < S; ++k) {
        state[k].band = band[k];
        state[k].low = low[k];
    }
}

// Runs stages 1..stages (1 to 8) over n samples. With PerSampleCutoff every sample of every stage takes its own
// |cutoff[i]|; otherwise every stage takes |cutoff[0]|.
template <Response R, bool PerSampleCutoff>
void runCascade(StageState* state, int stages, const float* in, float* out, int32_t n, const float* cutoff, float d) {
    withStageCount(stages, [&]<int S>() { runStagesTogether<R, PerSampleCutoff, S>(state, in, out, n, cutoff, d); });
}

} // namespace vx::svf
