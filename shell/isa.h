// The instruction sets a routine is built for, and the one this library runs: chosen once, when the library first
// asks (at the first open), from what the processor has. The wide routines are the same source compiled for AVX2
// and for AVX-512, with no floating-point contraction anywhere in the modules (-ffp-contract=off), so every sample
// is the same bit for bit in any set; only the speed differs. VX_ISA=baseline or VX_ISA=avx2 in the environment
// caps the choice (the tests render with each and compare).
#pragma once

#include <cstdlib>
#include <cstring>

namespace vx::shell {

// In order of width: a routine table indexed by the set holds the baseline build first.
enum class Isa { Baseline, Avx2, Avx512 };
inline constexpr int kIsaCount = 3;

// The widest set this processor runs (for AVX-512, all four of the extensions the AVX-512 builds use).
inline Isa widestIsa() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512bw"))
        return Isa::Avx512;
    if (__builtin_cpu_supports("avx2")) return Isa::Avx2;
#endif
    return Isa::Baseline;
}

inline Isa activeIsa() {
    static const Isa chosen = [] {
        const char* forced = std::getenv("VX_ISA");
        const Isa cap = forced && std::strcmp(forced, "baseline") == 0 ? Isa::Baseline
                        : forced && std::strcmp(forced, "avx2") == 0   ? Isa::Avx2
                                                                       : Isa::Avx512;
        const Isa best = widestIsa();
        return static_cast<int>(best) < static_cast<int>(cap) ? best : cap;
    }();
    return chosen;
}

inline int activeIsaIndex() { return static_cast<int>(activeIsa()); }

} // namespace vx::shell

// Marks a function to be compiled for AVX2, or for AVX-512 with 512-bit vectors (x86-64 only; elsewhere the
// baseline build of it).
#if defined(__x86_64__)
#define VX_TARGET_AVX2 __attribute__((target("avx2")))
#define VX_TARGET_AVX512 __attribute__((target("avx512f,avx512vl,avx512dq,avx512bw,prefer-vector-width=512")))
#else
#define VX_TARGET_AVX2
#define VX_TARGET_AVX512
#endif
