// The rendering loop shared by every wave mode and pitch variant, and the pieces it is made of: the table read,
// the output formula of each wave mode, and the phase step of each variant.
//
// Positions are kept scaled by 512 (one table point per unit). Scaling by a power of two is exact, so the
// scaled phase takes exactly the values the unscaled one would.
#pragma once

#include <cstdint>

#include "osc_tables.h"
#include "pitch_lookup.h"
#include "rounding.h"

namespace vx::osc {

// Table T at the scaled position y (512 x cycles): floor split with the rounding mode in force (the loops run
// in floor mode), the low nine bits index the point, the fraction interpolates towards the next point (point 511
// uses the guard point 512).
inline double lookupScaled(const float* T, double y) {
    const int32_t n = convertInCurrentMode(y);
    const double f = y - n;
    const int32_t i = n & (kTablePoints - 1);
    const double t0 = T[i];
    return t0 + f * (static_cast<double>(T[i + 1]) - t0);
}

#if defined(__SSE2__)
#define VX_OSC_PAIRS 1
// Two positions at once, with exactly the operations of lookupScaled in each lane: the split (in the rounding
// mode in force), the fraction, the nine-bit index, and the interpolation between a point and the next, read as
// one pair of floats.
inline __m128d interpolatePair(const float* T, __m128i n, __m128d f) {
    const int32_t i0 = _mm_cvtsi128_si32(n) & (kTablePoints - 1);
    const int32_t i1 = _mm_cvtsi128_si32(_mm_shuffle_epi32(n, 1)) & (kTablePoints - 1);
    const __m128d a = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(T + i0))));
    const __m128d b = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(T + i1))));
    const __m128d t0 = _mm_unpacklo_pd(a, b);
    const __m128d t1 = _mm_unpackhi_pd(a, b);
    return _mm_add_pd(t0, _mm_mul_pd(f, _mm_sub_pd(t1, t0)));
}

inline void splitPair(__m128d y, __m128i& n, __m128d& f) {
    n = _mm_cvtpd_epi32(y);
    f = _mm_sub_pd(y, _mm_cvtepi32_pd(n));
}

inline void storePair(float* out, __m128d values) {
    _mm_storel_pi(reinterpret_cast<__m64*>(out), _mm_cvtpd_ps(values));
}

inline __m128d loadPair(const float* values) {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(values))));
}

// lookupScaled at two positions.
inline __m128d lookupPair(const float* T, __m128d y) {
    __m128i n;
    __m128d f;
    splitPair(y, n, f);
    return interpolatePair(T, n, f);
}
#endif

// Output formulas. y is the scaled phase, ym the scaled phase input m.
struct Single {
    static constexpr bool kUsesB = false;
    static constexpr bool kOnePosition = true; // the formula reads only at y + ym
    static double at(const float* A, const float*, double y, double ym) { return lookupScaled(A, y + ym); }
    static double atPosition(const float* A, const float*, double p) { return lookupScaled(A, p); }
#ifdef VX_OSC_PAIRS
    static __m128d atPositions(const float* A, const float*, __m128d p) { return lookupPair(A, p); }
    static __m128d atPair(const float* A, const float* B, __m128d y, __m128d ym) {
        return atPositions(A, B, _mm_add_pd(y, ym));
    }
#endif
};

template <int Sign>
struct Dual {
    static constexpr bool kUsesB = true;
    static constexpr bool kOnePosition = true;
    // Both tables at one split of one position.
    static double atPosition(const float* A, const float* B, double p) {
        const int32_t n = convertInCurrentMode(p);
        const double f = p - n;
        const int32_t i = n & (kTablePoints - 1);
        const double a0 = A[i], b0 = B[i];
        const double a = a0 + f * (static_cast<double>(A[i + 1]) - a0);
        const double b = b0 + f * (static_cast<double>(B[i + 1]) - b0);
        return Sign > 0 ? a + b : a - b;
    }
    static double at(const float* A, const float* B, double y, double ym) { return atPosition(A, B, y + ym); }
#ifdef VX_OSC_PAIRS
    static __m128d atPositions(const float* A, const float* B, __m128d p) {
        __m128i n;
        __m128d f;
        splitPair(p, n, f);
        const __m128d a = interpolatePair(A, n, f);
        const __m128d b = interpolatePair(B, n, f);
        return Sign > 0 ? _mm_add_pd(a, b) : _mm_sub_pd(a, b);
    }
    static __m128d atPair(const float* A, const float* B, __m128d y, __m128d ym) {
        return atPositions(A, B, _mm_add_pd(y, ym));
    }
#endif
};

template <int Sign>
struct DualWidth {
    static constexpr bool kUsesB = true;
    static constexpr bool kOnePosition = false;
    static double at(const float* A, const float* B, double y, double ym) {
        const double a = lookupScaled(A, y);
        const double b = lookupScaled(B, y + ym);
        return Sign > 0 ? a + b : a - b;
    }
#ifdef VX_OSC_PAIRS
    static __m128d atPair(const float* A, const float* B, __m128d y, __m128d ym) {
        const __m128d a = lookupPair(A, y);
        const __m128d b = lookupPair(B, _mm_add_pd(y, ym));
        return Sign > 0 ? _mm_add_pd(a, b) : _mm_sub_pd(a, b);
    }
#endif
};

struct PhaseDist {
    static constexpr bool kUsesB = true;
    static constexpr bool kOnePosition = false;
    // B bends the phase of A by m times its value: A at 512 (phi + m b).
    static double at(const float* A, const float* B, double y, double ym) {
        const double b = lookupScaled(B, y);
        return lookupScaled(A, y + ym * b);
    }
#ifdef VX_OSC_PAIRS
    static __m128d atPair(const float* A, const float* B, __m128d y, __m128d ym) {
        const __m128d b = lookupPair(B, y);
        return lookupPair(A, _mm_add_pd(y, _mm_mul_pd(ym, b)));
    }
#endif
};

// Phase steps, scaled by 512. Block: one increment for the call; Lin: pitch x linearPitchScale per sample;
// Oct: octaveIncrement of every pitch sample, split with floor (the loop's mode). The per-sample steps are worked
// out a stretch at a time (fill), apart from the accumulation that has to wait on each of them.
struct BlockStep {
    static constexpr bool kBlock = true;
};
struct LinStep {
    static constexpr bool kBlock = false;
    static void fill(const float* pitch, int32_t n, double scale, double* steps) {
        for (int32_t i = 0; i < n; ++i) steps[i] = 512.0 * (static_cast<double>(pitch[i]) * scale);
    }
};
struct OctStep {
    static constexpr bool kBlock = false;
    static void fill(const float* pitch, int32_t n, double, double* steps) {
        int32_t i = 0;
#ifdef VX_OSC_PAIRS
        // octaveIncrement two at a time, each lane doing exactly its arithmetic.
        const __m128d lowest = _mm_set1_pd(-7680.0), highest = _mm_set1_pd(7935.5), scale = _mm_set1_pd(2560.0);
        for (; i + 2 <= n; i += 2) {
            __m128d y = _mm_mul_pd(scale, _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(
                                              reinterpret_cast<const __m128i*>(pitch + i)))));
            y = _mm_min_pd(_mm_max_pd(y, lowest), highest); // max first: a NaN pitch becomes the lowest
            const __m128i split = _mm_cvtpd_epi32(y);
            const __m128d r = _mm_sub_pd(y, _mm_cvtepi32_pd(split));
            const int32_t n0 = _mm_cvtsi128_si32(split), n1 = _mm_cvtsi128_si32(_mm_shuffle_epi32(split, 1));
            const __m128d s0 = _mm_cvtps_pd(_mm_castsi128_ps(
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&gTables.expStepTable[n0 & 255]))));
            const __m128d s1 = _mm_cvtps_pd(_mm_castsi128_ps(
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&gTables.expStepTable[n1 & 255]))));
            const __m128d delta = _mm_unpacklo_pd(s0, s1), base = _mm_unpackhi_pd(s0, s1);
            const __m128d octave = _mm_set_pd(gTables.octaveTable[(n1 >> 8) + 30], gTables.octaveTable[(n0 >> 8) + 30]);
            const __m128d increment = _mm_mul_pd(_mm_add_pd(_mm_mul_pd(r, delta), base), octave);
            _mm_storeu_pd(steps + i, _mm_mul_pd(_mm_set1_pd(512.0), increment));
        }
#endif
        for (; i < n; ++i) steps[i] = 512.0 * octaveIncrement(pitch[i]);
    }
};

// What a call needs besides the buffers.
struct RenderSetup {
    const float* A;
    const float* B;
    const float* pitch; // from the call's offset
    const float* mod;   // from the call's offset, or null for a static phase input
    float* out;         // from the call's offset
    int32_t count;
    double modValue;    // the static phase input
    double blockStep;   // 512 x the Block increment
    double linearScale; // linearPitchScale
};

// Advances a phase that steps by a constant over `count` samples, calling emit(i, position) for each: four
// accumulators a quarter apart, so that the additions do not wait on each other. Each accumulator rounds on its
// own, which moves a position by an ulp at most: the result is the one-by-one accumulation up to rounding.
template <class Emit>
double constantSteps(double position, double step, int32_t count, Emit emit) {
    int32_t i = 0;
    if (count >= 8) {
        double p0 = position, p1 = position + step, p2 = position + 2.0 * step, p3 = position + 3.0 * step;
        const double step4 = 4.0 * step;
        for (; i + 4 <= count; i += 4) {
            emit(i, p0);
            emit(i + 1, p1);
            emit(i + 2, p2);
            emit(i + 3, p3);
            p0 += step4;
            p1 += step4;
            p2 += step4;
            p3 += step4;
        }
        position = p0;
    }
    for (; i < count; ++i) {
        emit(i, position);
        position += step;
    }
    return position;
}

// Advances the phase by each sample's own step (Lin, Oct), calling emit(i, phase) before sample i's step.
template <class Step, class Emit>
double perSampleSteps(const RenderSetup& s, double y, Emit emit) {
    constexpr int32_t kStretch = 64;
    double steps[kStretch];
    for (int32_t start = 0; start < s.count; start += kStretch) {
        const int32_t n = s.count - start < kStretch ? s.count - start : kStretch;
        Step::fill(s.pitch + start, n, s.linearScale, steps);
        for (int32_t i = 0; i < n; ++i) {
            emit(start + i, y);
            y += steps[i];
        }
    }
    return y;
}

#ifdef VX_OSC_PAIRS
// Samples i and i + 1 at the scaled phases y; the phase input streams (Streaming) or is the call's one value.
template <class Mode, bool Streaming>
inline void emitPair(const RenderSetup& s, int32_t i, __m128d y) {
    const __m128d ym = Streaming ? _mm_mul_pd(_mm_set1_pd(512.0), loadPair(s.mod + i)) : _mm_set1_pd(512.0 * s.modValue);
    storePair(s.out + i, Mode::atPair(s.A, s.B, y, ym));
}

template <class Mode, bool Streaming>
inline void emitOne(const RenderSetup& s, int32_t i, double y) {
    const double ym = Streaming ? 512.0 * s.mod[i] : 512.0 * s.modValue;
    s.out[i] = static_cast<float>(Mode::at(s.A, s.B, y, ym));
}

// One increment for the call: two pairs of phases a quarter apart, as constantSteps lays them out.
template <class Mode, bool Streaming>
double blockPairs(const RenderSetup& s, double y) {
    int32_t i = 0;
    if (s.count >= 8) {
        __m128d p01 = _mm_set_pd(y + s.blockStep, y);
        __m128d p23 = _mm_set_pd(y + 3.0 * s.blockStep, y + 2.0 * s.blockStep);
        const __m128d step4 = _mm_set1_pd(4.0 * s.blockStep);
        for (; i + 4 <= s.count; i += 4) {
            emitPair<Mode, Streaming>(s, i, p01);
            emitPair<Mode, Streaming>(s, i + 2, p23);
            p01 = _mm_add_pd(p01, step4);
            p23 = _mm_add_pd(p23, step4);
        }
        y = _mm_cvtsd_f64(p01);
    }
    for (; i < s.count; ++i) {
        emitOne<Mode, Streaming>(s, i, y);
        y += s.blockStep;
    }
    return y;
}

// A step per sample: the steps of a stretch are worked out first, then accumulated one by one and read two
// phases at a time.
template <class Mode, class Step, bool Streaming>
double perSamplePairs(const RenderSetup& s, double y) {
    constexpr int32_t kStretch = 64;
    double steps[kStretch];
    for (int32_t start = 0; start < s.count; start += kStretch) {
        const int32_t n = s.count - start < kStretch ? s.count - start : kStretch;
        Step::fill(s.pitch + start, n, s.linearScale, steps);
        int32_t i = 0;
        // The reads of a pair do not wait on the accumulation, which runs on to the next pair meanwhile.
        for (; i + 2 <= n; i += 2) {
            const double y0 = y;
            const double y1 = y0 + steps[i];
            y = y1 + steps[i + 1];
            emitPair<Mode, Streaming>(s, start + i, _mm_set_pd(y1, y0));
        }
        for (; i < n; ++i) {
            emitOne<Mode, Streaming>(s, start + i, y);
            y += steps[i];
        }
    }
    return y;
}
#endif

// Renders `count` samples from the scaled phase y and answers the scaled phase reached (not yet wrapped).
// Runs in floor mode; the caller switches it.
template <class Mode, class Step>
double renderLoop(const RenderSetup& s, double y) {
#ifdef VX_OSC_PAIRS
    if (s.mod) {
        if constexpr (Step::kBlock)
            return blockPairs<Mode, true>(s, y);
        else
            return perSamplePairs<Mode, Step, true>(s, y);
    }
    if constexpr (Step::kBlock && Mode::kOnePosition) {
        // The accumulator starts offset by the static input and steps by the one increment; the phase is
        // recovered at the end by taking the input away again.
        RenderSetup offset = s;
        offset.modValue = 0.0;
        return blockPairs<Mode, false>(offset, y + 512.0 * s.modValue) - 512.0 * s.modValue;
    } else if constexpr (Step::kBlock) {
        return blockPairs<Mode, false>(s, y);
    } else {
        return perSamplePairs<Mode, Step, false>(s, y);
    }
#else
    if (s.mod) {
        if constexpr (Step::kBlock)
            return constantSteps(y, s.blockStep, s.count, [&](int32_t i, double p) {
                s.out[i] = static_cast<float>(Mode::at(s.A, s.B, p, 512.0 * s.mod[i]));
            });
        else
            return perSampleSteps<Step>(s, y, [&](int32_t i, double phase) {
                s.out[i] = static_cast<float>(Mode::at(s.A, s.B, phase, 512.0 * s.mod[i]));
            });
    }
    const double ym = 512.0 * s.modValue;
    if constexpr (Step::kBlock && Mode::kOnePosition) {
        return constantSteps(y + ym, s.blockStep, s.count, [&](int32_t i, double p) {
                   s.out[i] = static_cast<float>(Mode::atPosition(s.A, s.B, p));
               }) - ym;
    } else if constexpr (Step::kBlock) {
        return constantSteps(y, s.blockStep, s.count, [&](int32_t i, double p) {
            s.out[i] = static_cast<float>(Mode::at(s.A, s.B, p, ym));
        });
    } else {
        return perSampleSteps<Step>(s, y, [&](int32_t i, double phase) {
            s.out[i] = static_cast<float>(Mode::at(s.A, s.B, phase, ym));
        });
    }
#endif
}

} // namespace vx::osc
