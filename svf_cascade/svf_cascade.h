// The cascade: `stages` stages in series, in place through the output buffer, each stage reading the 32-bit
// values the previous one wrote.
#pragma once

#include <cmath>
#include <cstdint>

#include "svf_stage.h"

namespace vx::svf {

// Runs stages 1..stages over n samples. With PerSampleCutoff every sample of every stage takes its own |cutoff[i]|;
// otherwise each stage takes |cutoff[0]| once.
template <Response R, bool PerSampleCutoff>
void runCascade(StageState* state, int stages, const float* in, float* out, int32_t n, const float* cutoff, float d) {
    for (int k = 0; k < stages; ++k) {
        const float* source = k == 0 ? in : out;
        float band = state[k].band;
        float low = state[k].low;
        if constexpr (PerSampleCutoff) {
            for (int32_t i = 0; i < n; ++i) out[i] = stageStep<R>(source[i], std::fabs(cutoff[i]), d, band, low);
        } else {
            const float f = std::fabs(cutoff[0]);
            for (int32_t i = 0; i < n; ++i) out[i] = stageStep<R>(source[i], f, d, band, low);
        }
        state[k].band = band;
        state[k].low = low;
    }
}

} // namespace vx::svf
