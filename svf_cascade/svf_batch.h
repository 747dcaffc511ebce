// The cascade of several instances at once, one instance per vector lane (the batch entry of svf_module.cpp).
//
// One instance's stages are recurrences that wait on each other's samples; eight instances side by side are eight
// independent recurrences, so a vector step of eight costs about what a scalar step of one does. Each lane runs
// stageStep's single-precision operations in the same order as the one-instance cascade, so every instance gets
// the samples its own call would give, bit for bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "svf_stage.h"

namespace vx::svf {

// One instance's part of a batched call: its stages, its buffers from the call's offset, its damping.
struct BatchLane {
    StageState* state;
    const float* in;
    float* out;
    const float* cutoff;
    float d;
};

inline constexpr int kBatchLanes = 8; // instances per group: two vectors of four

using Float4 = float __attribute__((vector_size(16)));

// Stages 1..S of lanes[0 .. count - 1] (count 1 to kBatchLanes) over n samples. Lanes past count run on zeros and
// are dropped.
template <Response R, bool PerSampleCutoff, int S>
void runBatchGroup(const BatchLane* lanes, int count, int32_t n) {
    constexpr int W = kBatchLanes / 4;
    constexpr int32_t kChunk = 64; // samples turned across lanes at a time
    alignas(16) float gathered[kChunk][kBatchLanes];
    alignas(16) float cutoffs[PerSampleCutoff ? kChunk : 1][kBatchLanes];
    alignas(16) float scattered[kChunk][kBatchLanes];
    alignas(16) float band[S][kBatchLanes] = {}, low[S][kBatchLanes] = {};
    alignas(16) float d[kBatchLanes], f[kBatchLanes] = {};
    for (int v = 0; v < kBatchLanes; ++v) d[v] = v < count ? lanes[v].d : 1.0f;
    for (int v = 0; v < count; ++v) {
        for (int k = 0; k < S; ++k) {
            band[k][v] = lanes[v].state[k].band;
            low[k][v] = lanes[v].state[k].low;
        }
        f[v] = std::fabs(lanes[v].cutoff[0]);
    }
    auto load = [](const float* from) __attribute__((always_inline)) {
        Float4 x;
        std::memcpy(&x, from, sizeof x);
        return x;
    };
    Float4 vBand[S][W], vLow[S][W], vD[W], vF[W];
    for (int w = 0; w < W; ++w) {
        for (int k = 0; k < S; ++k) {
            vBand[k][w] = load(band[k] + 4 * w);
            vLow[k][w] = load(low[k] + 4 * w);
        }
        vD[w] = load(d + 4 * w);
        vF[w] = load(f + 4 * w);
    }
    // The lanes past count are written nowhere else: zeros once, for every chunk.
    for (int v = count; v < kBatchLanes; ++v)
        for (int32_t t = 0; t < kChunk; ++t) {
            gathered[t][v] = 0.0f;
            if constexpr (PerSampleCutoff) cutoffs[t][v] = 0.0f;
        }
    for (int32_t start = 0; start < n; start += kChunk) {
        const int32_t m = n - start < kChunk ? n - start : kChunk;
        for (int v = 0; v < count; ++v) {
            const float* in = lanes[v].in + start;
            for (int32_t t = 0; t < m; ++t) gathered[t][v] = in[t];
            if constexpr (PerSampleCutoff) {
                const float* cutoff = lanes[v].cutoff + start;
                for (int32_t t = 0; t < m; ++t) cutoffs[t][v] = std::fabs(cutoff[t]);
            }
        }
        for (int32_t t = 0; t < m; ++t) {
            for (int w = 0; w < W; ++w) {
                Float4 x = load(gathered[t] + 4 * w);
                const Float4 fw = PerSampleCutoff ? load(cutoffs[PerSampleCutoff ? t : 0] + 4 * w) : vF[w];
                for (int k = 0; k < S; ++k) x = stageStep<R>(x, fw, vD[w], vBand[k][w], vLow[k][w]);
                std::memcpy(scattered[t] + 4 * w, &x, sizeof x);
            }
        }
        for (int v = 0; v < count; ++v) {
            float* out = lanes[v].out + start;
            for (int32_t t = 0; t < m; ++t) out[t] = scattered[t][v];
        }
    }
    for (int w = 0; w < W; ++w)
        for (int k = 0; k < S; ++k) {
            std::memcpy(band[k] + 4 * w, &vBand[k][w], sizeof(Float4));
            std::memcpy(low[k] + 4 * w, &vLow[k][w], sizeof(Float4));
        }
    for (int v = 0; v < count; ++v)
        for (int k = 0; k < S; ++k) lanes[v].state[k] = StageState{band[k][v], low[k][v]};
}

// Every lane's cascade of `stages` (1 to 8) stages, in groups of kBatchLanes.
template <Response R, bool PerSampleCutoff>
void runBatch(const BatchLane* lanes, int count, int stages, int32_t n) {
    for (int first = 0; first < count; first += kBatchLanes) {
        const int in = count - first < kBatchLanes ? count - first : kBatchLanes;
        const BatchLane* group = lanes + first;
        withStageCount(stages, [&]<int S>() { runBatchGroup<R, PerSampleCutoff, S>(group, in, n); });
    }
}

} // namespace vx::svf
