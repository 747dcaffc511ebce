// One stage of the two-integrator (Chamberlin) state-variable filter, and the response each routine writes.
//
// Per sample, with frequency coefficient f, damping d and input x:
//   L = L + f B
//   H = (x - L) - (d B + 1e-18)
//   B = B + f H
// The offset keeps the low integrator just below zero on silence, so a silent stage settles instead of
// decaying through denormals. Stage memory and the signal between stages are 32-bit floats.
#pragma once

namespace vx::svf {

enum class Response { Lpf, Hpf, Bpf, Notch, PeakA, PeakB };

struct StageState {
    float band;
    float low;
};

inline constexpr float kDenormalOffset = 1.0e-18f;
inline constexpr float kSettleThreshold = 1.0e-10f;

// Advances one stage by one sample and answers its response R. T is float, or a vector of floats whose every lane
// is a stage of its own (the batch of svf_batch.h): the same operations in the same order either way.
template <Response R, class T>
inline T stageStep(T x, T f, T d, T& band, T& low) {
    low = low + f * band;
    const T high = (x - low) - (d * band + kDenormalOffset);
    band = band + f * high;
    if constexpr (R == Response::Lpf) return low;
    if constexpr (R == Response::Hpf) return high;
    if constexpr (R == Response::Bpf) return band;
    if constexpr (R == Response::Notch) return low + high;
    if constexpr (R == Response::PeakA) return x + band;
    if constexpr (R == Response::PeakB) return low - high;
}

// Calls f.template operator()<S>() with S = stages (1 to 8; more is 8): where a stage count set at run time
// picks the routine compiled for it.
template <class F>
inline void withStageCount(int stages, F&& f) {
    switch (stages) {
    case 1: f.template operator()<1>(); break;
    case 2: f.template operator()<2>(); break;
    case 3: f.template operator()<3>(); break;
    case 4: f.template operator()<4>(); break;
    case 5: f.template operator()<5>(); break;
    case 6: f.template operator()<6>(); break;
    case 7: f.template operator()<7>(); break;
    default: f.template operator()<8>(); break;
    }
}

} // namespace vx::svf
