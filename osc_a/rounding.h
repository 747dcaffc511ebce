// The processor's rounding mode, switched for a stretch of a call and put back on every path out of it, and
// the float-to-integer conversion that honours whatever mode is in force.
//
// The oscillator's table splits round toward minus infinity, its harmonic quotient toward zero and its Block
// pitch split to nearest. Switching the mode around a loop makes each split one conversion instruction instead of
// a floor() call per sample.
#pragma once

#include <cfenv>
#include <cstdint>
#include <type_traits>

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
inline void pinInMode(T& value) {
#if defined(__x86_64__)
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
#if defined(__x86_64__)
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
#if defined(__x86_64__)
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

} // namespace vx::osc
