// Lane types the oscillator's kernels are written over: OneLane holds one double, TwoLanes two in an SSE2
// register. Each operation of TwoLanes is the SSE2 instruction doing, lane by lane, exactly what OneLane's does
// in scalar code, so a kernel gives the same bits in either width.
//
// The module runs the kernels' main loops in the widest type the build has (`WideLanes`) and the odd samples at
// the end in OneLane; the tests run them in every type (OscLanes) and compare.
// The exact-rounding build (VX_OSC_EXACT_ROUNDING) runs them one lane wide, in DownwardOneLane.
#pragma once

#include <cstdint>

#include "osc_tables.h"
#include "rounding.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vx::osc {

struct OneLane {
    static constexpr int kWidth = 1;
    using Real = double;
    using Int = int32_t;

    static Real set1(double x) { return x; }
    static Real add(Real a, Real b) { return a + b; }
    static Real sub(Real a, Real b) { return a - b; }
    static Real mul(Real a, Real b) { return a * b; }
    // As the SSE2 instructions: the second operand when the comparison fails, so a NaN in `a` gives `b`.
    static Real max(Real a, Real b) { return a > b ? a : b; }
    static Real min(Real a, Real b) { return a < b ? a : b; }
    static Int minInt(Int n, int32_t limit) { return n > limit ? limit : n; }
    // The split in the rounding mode in force.
    static Int convert(Real y) { return convertInCurrentMode(y); }
    static Real toReal(Int n) { return static_cast<double>(n); }

    // Consecutive values: floats widened to doubles, doubles as they are; results rounded to float.
    static Real loadFloats(const float* p) { return static_cast<double>(*p); }
    static Real loadPhases(const double* p) { return *p; }
    static void storeFloats(float* p, Real v) { *p = static_cast<float>(v); }
    static void storePhases(double* p, Real v) { *p = v; }
    static double first(Real v) { return v; }

    // Point n & (P - 1) of a table of P points (a power of two) and the point after it.
    template <int P>
    static void tablePoints(const float* T, Int n, Real& t0, Real& t1) {
        const int32_t i = n & (P - 1);
        t0 = T[i];
        t1 = T[i + 1];
    }
    // The exponential step (delta, base) of the 1/256-octave index n & 255, and the octave factor of n >> 8.
    static void expStep(const RateTables& r, Int n, Real& delta, Real& base) {
        const ExpStep& step = r.expStepTable[n & 255];
        delta = step.delta;
        base = step.base;
    }
    static Real octave(const RateTables& r, Int n) { return r.octaveTable[(n >> 8) + 30]; }
};

#if defined(__SSE2__)
struct TwoLanes {
    static constexpr int kWidth = 2;
    using Real = __m128d;
    using Int = __m128i; // the two results in the low 64 bits

    static Real set1(double x) { return _mm_set1_pd(x); }
    static Real add(Real a, Real b) { return _mm_add_pd(a, b); }
    static Real sub(Real a, Real b) { return _mm_sub_pd(a, b); }
    static Real mul(Real a, Real b) { return _mm_mul_pd(a, b); }
    static Real max(Real a, Real b) { return _mm_max_pd(a, b); }
    static Real min(Real a, Real b) { return _mm_min_pd(a, b); }
    static Int minInt(Int n, int32_t limit) {
        const __m128i bound = _mm_set1_epi32(limit);
        const __m128i above = _mm_cmpgt_epi32(n, bound);
        return _mm_or_si128(_mm_andnot_si128(above, n), _mm_and_si128(above, bound));
    }
    static Int convert(Real y) { return _mm_cvtpd_epi32(y); }
    static Real toReal(Int n) { return _mm_cvtepi32_pd(n); }

    static Real loadFloats(const float* p) {
        return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    }
    static Real loadPhases(const double* p) { return _mm_loadu_pd(p); }
    static void storeFloats(float* p, Real v) { _mm_storel_pi(reinterpret_cast<__m64*>(p), _mm_cvtpd_ps(v)); }
    static void storePhases(double* p, Real v) { _mm_storeu_pd(p, v); }
    static double first(Real v) { return _mm_cvtsd_f64(v); }

    static int32_t lane0(Int n) { return _mm_cvtsi128_si32(n); }
    static int32_t lane1(Int n) { return _mm_cvtsi128_si32(_mm_shuffle_epi32(n, 1)); }

    // Each lane's point and the next one are read as one pair of floats.
    template <int P>
    static void tablePoints(const float* T, Int n, Real& t0, Real& t1) {
        const Real a = loadFloats(T + (lane0(n) & (P - 1)));
        const Real b = loadFloats(T + (lane1(n) & (P - 1)));
        t0 = _mm_unpacklo_pd(a, b);
        t1 = _mm_unpackhi_pd(a, b);
    }
    static void expStep(const RateTables& r, Int n, Real& delta, Real& base) {
        const Real a = loadFloats(&r.expStepTable[lane0(n) & 255].delta);
        const Real b = loadFloats(&r.expStepTable[lane1(n) & 255].delta);
        delta = _mm_unpacklo_pd(a, b);
        base = _mm_unpackhi_pd(a, b);
    }
    static Real octave(const RateTables& r, Int n) {
        return _mm_set_pd(r.octaveTable[(lane1(n) >> 8) + 30], r.octaveTable[(lane0(n) >> 8) + 30]);
    }
};
#endif

#if defined(__SSE2__) && !defined(VX_OSC_EXACT_ROUNDING)
using WideLanes = TwoLanes;
#else
using WideLanes = OneLane;
#endif

// OneLane with every rounding of the floor-mode loops written out toward minus infinity (rounding.h).
struct DownwardOneLane : OneLane {
    static Real add(Real a, Real b) { return exact::addDown(a, b); }
    static Real sub(Real a, Real b) { return exact::subDown(a, b); }
    static Real mul(Real a, Real b) { return exact::mulDown(a, b); }
    static Int convert(Real y) { return exact::convertDown(y); }
    static void storeFloats(float* p, Real v) { *p = exact::demoteDown(v); }
};

// The lane types of the loops that run in floor mode: the plain ones where the mode is switched around them,
// the downward ones in the exact-rounding build.
#if defined(VX_OSC_EXACT_ROUNDING)
using FloorOneLane = DownwardOneLane;
using FloorWideLanes = DownwardOneLane;
#else
using FloorOneLane = OneLane;
using FloorWideLanes = WideLanes;
#endif

} // namespace vx::osc
