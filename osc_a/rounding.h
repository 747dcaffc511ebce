// The processor's rounding mode, switched for a stretch of a call and put back on every path out of it, and
// the float-to-integer conversion that honours whatever mode is in force.
//
// The oscillator's table splits round toward minus infinity, its harmonic quotient toward zero and its Block
// pitch split to nearest. Switching the mode around a loop makes each split one conversion instruction instead of
// a floor() call per sample.
//
// The exact-rounding build (VX_OSC_EXACT_ROUNDING, always on in WebAssembly, which has no rounding modes) never
// switches: the thread stays in round-to-nearest, and each operation the loops would have rounded in another mode
// is followed by its correction (namespace exact below), which gives the bits the switched mode gives.
#pragma once

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#if defined(__wasm__) && !defined(VX_OSC_EXACT_ROUNDING)
#define VX_OSC_EXACT_ROUNDING 1
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#else
#include <cmath>
#endif

namespace vx::osc {

// Converts y to a 32-bit integer with the current rounding mode. A value outside the 32-bit range (or NaN)
// gives INT32_MIN, as the x86 conversion does.
inline int32_t convertInCurrentMode(double y) {
#if defined(__x86_64__) || defined(__i386__)
    return _mm_cvtsd_si32(_mm_set_sd(y));
#else
    if (!(y >= -2147483648.0 && y < 2147483648.0)) return INT32_MIN;
    return static_cast<int32_t>(std::nearbyint(y));
#endif
}

// Keeps the compiler from moving the computation of `value` across a change of rounding mode: whatever uses it
// afterwards is computed after this point, in the mode now in force. On x86-64 the value stays in its register
// (a trip through memory would lengthen every call by a store and a load); elsewhere it goes through memory.
template <class T>
inline void pinInMode([[maybe_unused]] T& value) {
#if defined(VX_OSC_EXACT_ROUNDING)
    // Nothing is computed in another mode.
#elif defined(__x86_64__)
    if constexpr (std::is_floating_point_v<T>)
        asm volatile("" : "+x"(value));
    else
        asm volatile("" : "+r"(value));
#else
    asm volatile("" : "+m"(value));
#endif
}

// Sets `mode` for its lifetime and restores `restore` (the mode captured when the instance opened) at its end.
// On x86-64 every computation of the routines runs in the SSE unit, so only its rounding bits (MXCSR) are switched:
// a few cycles, where fesetround also rewrites the x87 control word (a quarter of a small block's time). The
// register is read once, on the way in, and written back from that on the way out (with `restore`'s rounding
// bits): reading it again costs as much as the two writes together at a 16-sample block. So the exception flags the
// routine raised go with the scope; the host's own, and its flush-to-zero and denormal bits, are kept.
class RoundingScope {
public:
#if defined(VX_OSC_EXACT_ROUNDING)
    RoundingScope(int, int) {} // the mode is never switched: the loops round by hand (exact:: below)
#elif defined(__x86_64__)
    RoundingScope(int mode, int restore) {
        const unsigned others = _mm_getcsr() & ~static_cast<unsigned>(_MM_ROUND_MASK);
        exit_ = others | roundingBits(restore);
        _mm_setcsr(others | roundingBits(mode));
    }
    ~RoundingScope() { _mm_setcsr(exit_); }
#else
    RoundingScope(int mode, int restore) : restore_(restore) { std::fesetround(mode); }
    ~RoundingScope() { std::fesetround(restore_); }
#endif
    RoundingScope(const RoundingScope&) = delete;
    RoundingScope& operator=(const RoundingScope&) = delete;

private:
#if defined(VX_OSC_EXACT_ROUNDING)
#elif defined(__x86_64__)
    static unsigned roundingBits(int mode) {
        return mode == FE_DOWNWARD ? _MM_ROUND_DOWN
               : mode == FE_UPWARD ? _MM_ROUND_UP
               : mode == FE_TOWARDZERO ? _MM_ROUND_TOWARD_ZERO
                                       : _MM_ROUND_NEAREST;
    }
    unsigned exit_;
#else
    int restore_;
#endif
};

// Operations rounded toward minus infinity (and the truncated quotient), computed in round-to-nearest: the
// nearest result, its exact error (two-sum, Dekker's product), and the next-lower value where the nearest one lay
// above the exact result. Each gives the bits the instruction gives in the switched mode for every input the
// oscillator produces; products whose exact error falls below the smallest normal double (inputs near 1e-150 and
// smaller) are not corrected.
namespace exact {

// The next double below x (x finite or -inf).
inline double nextDown(double x) {
    const int64_t bits = std::bit_cast<int64_t>(x);
    if (bits == 0) return -std::numeric_limits<double>::denorm_min();
    return std::bit_cast<double>(bits > 0 ? bits - 1 : bits + 1); // -0 (the lowest int64) becomes -denorm_min
}

inline float nextDown(float x) {
    const int32_t bits = std::bit_cast<int32_t>(x);
    if (bits == 0) return -std::numeric_limits<float>::denorm_min();
    return std::bit_cast<float>(bits > 0 ? bits - 1 : bits + 1);
}

// A finite sum or product past the largest double: rounding down keeps the largest double, nearest gives +inf.
inline double downwardOverflow(double r, double a, double b) {
    return r == std::numeric_limits<double>::infinity() && std::isfinite(a) && std::isfinite(b)
               ? std::numeric_limits<double>::max()
               : r;
}

inline double addDown(double a, double b) {
    const double s = a + b;
    const double bv = s - a;
    const double error = (a - (s - bv)) + (b - bv); // exact: a + b = s + error
    if (s == 0.0) return -(-a - b); // an exact zero is -0 unless both are +0
    if (error < 0.0) return nextDown(s);
    return downwardOverflow(s, a, b); // error is NaN there
}

inline double subDown(double a, double b) { return addDown(a, -b); }

// x = hi + lo with hi holding the upper 26 bits (Veltkamp's split).
inline void split(double x, double& hi, double& lo) {
    const double c = 134217729.0 * x; // 2^27 + 1
    hi = c - (c - x);
    lo = x - hi;
}

// a x b - p exactly, for p the nearest product.
inline double productError(double a, double b, double p) {
    double ah, al, bh, bl;
    split(a, ah, al);
    split(b, bh, bl);
    return ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

inline double mulDown(double a, double b) {
    const double p = a * b;
    if (productError(a, b, p) < 0.0) return nextDown(p);
    return downwardOverflow(p, a, b);
}

// The demotion to float, rounded down.
inline float demoteDown(double x) {
    const float f = static_cast<float>(x);
    return static_cast<double>(f) > x ? nextDown(f) : f;
}

// floor(y) as a 32-bit integer; INT32_MIN outside the range and for NaN, as the conversion in floor mode gives.
inline int32_t convertDown(double y) {
    if (!(y >= -2147483648.0 && y < 2147483648.0)) return INT32_MIN;
    const int32_t t = static_cast<int32_t>(y);
    return static_cast<double>(t) > y ? t - 1 : t;
}

// The quotient a / b rounded toward zero, then converted toward zero: the exact quotient truncated, INT32_MIN
// outside the 32-bit range and for NaN. The nearest quotient truncates alike unless it rounded onto an integer
// from below in magnitude: the sign of the remainder a - q b tells.
inline int32_t truncatedQuotient(double a, double b) {
    double q = a / b;
    if (std::isfinite(q) && q != 0.0 && std::trunc(q) == q) {
        const double p = q * b;
        const double remainder = (a - p) - productError(q, b, p); // exact
        const bool towardZero = q > 0.0 ? (remainder < 0.0) != (b < 0.0) && remainder != 0.0
                                        : (remainder > 0.0) != (b < 0.0) && remainder != 0.0;
        if (towardZero) q = nextDown(std::fabs(q)) * (q > 0.0 ? 1.0 : -1.0);
    }
    if (!(q > -2147483649.0 && q < 2147483648.0)) return INT32_MIN;
    return static_cast<int32_t>(q);
}

} // namespace exact

} // namespace vx::osc
