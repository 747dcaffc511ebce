// Routines that are plain loops over buffers get an AVX2 version beside the portable one; the loader picks the one
// the processor can run. Neither contracts a multiply and an add, so both give the same samples.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VX_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VX_VECTOR_CLONES
#endif
