// The cascade: `stages` stages in series, in place through the output buffer, each stage reading the 32-bit
// values the previous one wrote.
//
// Each stage is a recurrence whose every sample waits on the one before it, so running the stages one after
// another over the call leaves the processor idle most of the time. Instead the stages advance together, each one
// sample behind the previous: at step t stage k works on sample t - k, taking the value stage k - 1 produced at
// step t - 1. Every stage still sees the same inputs in the same order, so the output is the same, bit for bit,
// as running them one after another; but the eight recurrences now overlap.
#pragma once

#include <cmath>
#include <cstdint>

#include "svf_stage.h"

namespace vx::svf {

template <bool PerSampleCutoff>
inline float cutoffAt(const float* cutoff, int32_t i) {
    return std::fabs(PerSampleCutoff ? cutoff[i] : cutoff[0]);
}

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
    switch (stages) {
    case 1: runStagesTogether<R, PerSampleCutoff, 1>(state, in, out, n, cutoff, d); break;
    case 2: runStagesTogether<R, PerSampleCutoff, 2>(state, in, out, n, cutoff, d); break;
    case 3: runStagesTogether<R, PerSampleCutoff, 3>(state, in, out, n, cutoff, d); break;
    case 4: runStagesTogether<R, PerSampleCutoff, 4>(state, in, out, n, cutoff, d); break;
    case 5: runStagesTogether<R, PerSampleCutoff, 5>(state, in, out, n, cutoff, d); break;
    case 6: runStagesTogether<R, PerSampleCutoff, 6>(state, in, out, n, cutoff, d); break;
    case 7: runStagesTogether<R, PerSampleCutoff, 7>(state, in, out, n, cutoff, d); break;
    default: runStagesTogether<R, PerSampleCutoff, 8>(state, in, out, n, cutoff, d); break;
    }
}

} // namespace vx::svf
