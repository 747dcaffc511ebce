// Lanes that round toward minus infinity by themselves: every add, subtract, multiply, divide and conversion names
// its rounding in the instruction (AVX-512's embedded rounding), whatever the processor's mode is. A routine built
// on them never switches MXCSR. Writing MXCSR orders the floating-point work around it, so at small blocks the
// switches of the mode-switching routines (SwitchedRounding) cost more than their loops: about as much as a whole
// 16-sample call of a two-stage filter.
//
// Each operation gives the bits its counterpart in lanes.h gives under floor mode: the same operation, rounded the
// same way, with the same flush-to-zero and denormal handling (both come from MXCSR still). The lanes hold
// doubles in the low lanes of a 512-bit register.
//
// Only functions built for AVX-512 (VX_TARGET_AVX512) may use them, and only once everything they are called from
// is inlined into such a function: each routine built on them is flattened (VX_FLATTENED_AVX512).
#pragma once

#include "lanes.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include "isa.h"

#define VX_FLATTENED_AVX512 VX_TARGET_AVX512 __attribute__((flatten))
#define VX_FLOOR_OP VX_TARGET_AVX512 inline

namespace vx::osc {

inline constexpr int kFloorRounding = _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC;
inline constexpr int kZeroRounding = _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC;

struct FloorOneLane : OneLane {
    VX_FLOOR_OP static Real add(Real a, Real b) { return _mm_cvtsd_f64(_mm_add_round_sd(_mm_set_sd(a), _mm_set_sd(b), kFloorRounding)); }
    VX_FLOOR_OP static Real sub(Real a, Real b) { return _mm_cvtsd_f64(_mm_sub_round_sd(_mm_set_sd(a), _mm_set_sd(b), kFloorRounding)); }
    VX_FLOOR_OP static Real mul(Real a, Real b) { return _mm_cvtsd_f64(_mm_mul_round_sd(_mm_set_sd(a), _mm_set_sd(b), kFloorRounding)); }
    VX_FLOOR_OP static Real div(Real a, Real b) { return _mm_cvtsd_f64(_mm_div_round_sd(_mm_set_sd(a), _mm_set_sd(b), kFloorRounding)); }
    VX_FLOOR_OP static Int convert(Real y) { return _mm_cvt_roundsd_si32(_mm_set_sd(y), kFloorRounding); }
    VX_FLOOR_OP static void storeFloats(float* p, Real v) {
        *p = _mm_cvtss_f32(_mm_cvt_roundsd_ss(_mm_setzero_ps(), _mm_set_sd(v), kFloorRounding));
    }
};

struct FloorTwoLanes : TwoLanes {
    // The two lanes are computed with a mask: the others are not (no denormal or NaN there can slow anything) and
    // come out as zeros.
    static constexpr __mmask8 kLanes = 0x3;
    VX_FLOOR_OP static __m512d wide(Real a) { return _mm512_castpd128_pd512(a); }
    // The low two lanes (GCC's cast intrinsic for this warns of an undefined operand).
    VX_FLOOR_OP static Real low(__m512d v) { return __builtin_shufflevector(v, v, 0, 1); }
    VX_FLOOR_OP static Real add(Real a, Real b) {
        return low(_mm512_maskz_add_round_pd(kLanes, wide(a), wide(b), kFloorRounding));
    }
    VX_FLOOR_OP static Real sub(Real a, Real b) {
        return low(_mm512_maskz_sub_round_pd(kLanes, wide(a), wide(b), kFloorRounding));
    }
    VX_FLOOR_OP static Real mul(Real a, Real b) {
        return low(_mm512_maskz_mul_round_pd(kLanes, wide(a), wide(b), kFloorRounding));
    }
    // The two results in the low 64 bits, zeros above, as the SSE2 conversion leaves them.
    VX_FLOOR_OP static Int convert(Real y) {
        return _mm256_castsi256_si128(_mm512_maskz_cvt_roundpd_epi32(kLanes, wide(y), kFloorRounding));
    }
    VX_FLOOR_OP static void storeFloats(float* p, Real v) {
        const __m256 narrowed = _mm512_maskz_cvt_roundpd_ps(kLanes, wide(v), kFloorRounding);
        _mm_storel_pi(reinterpret_cast<__m64*>(p), _mm256_castps256_ps128(narrowed));
    }
};

// The rounding of a family of routines whose instructions round by themselves: no scope switches anything.
struct EmbeddedRounding {
    static constexpr bool kSwitches = false;
#if defined(VX_OSC_ONE_LANE)
    using Wide = FloorOneLane;
#else
    using Wide = FloorTwoLanes;
#endif
    using One = FloorOneLane;
    struct FloorScope {
        explicit FloorScope(int) {}
    };
    // a / b, truncated toward zero to a 32-bit integer (INT32_MIN beyond the range, or for NaN).
    VX_FLOOR_OP static int32_t truncatedQuotient(double a, double b) {
        return _mm_cvt_roundsd_si32(_mm_div_round_sd(_mm_set_sd(a), _mm_set_sd(b), kZeroRounding), kZeroRounding);
    }
};

} // namespace vx::osc

#endif
