// The instruction sets a routine is built for, and the one this library runs: chosen once, when the library first
// asks (at the first open), from what the processor has. The wide routines are the same source compiled for AVX2,
// with no floating-point contraction anywhere in the modules (-ffp-contract=off), so every sample is the same bit
// for bit in either set; only the speed differs. VX_ISA=baseline in the environment keeps the baseline routines
// (the tests render with both and compare).
#pragma once

#include <cstdlib>
#include <cstring>

namespace vx::shell {

enum class Isa { Baseline, Avx2 };

inline Isa activeIsa() {
    static const Isa chosen = [] {
        const char* forced = std::getenv("VX_ISA");
        if (forced && std::strcmp(forced, "baseline") == 0) return Isa::Baseline;
#if defined(__x86_64__)
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2")) return Isa::Avx2;
#endif
        return Isa::Baseline;
    }();
    return chosen;
}

} // namespace vx::shell

// Marks a function to be compiled for AVX2 (x86-64 only; elsewhere the baseline build of it).
#if defined(__x86_64__)
#define VX_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define VX_TARGET_AVX2
#endif
