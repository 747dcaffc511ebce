// The physical limits of the memory traffic the routines do: filling, copying, two in one out, one in two out.
#include <algorithm>
#include <cstring>

#include "bench_registry.h"
#include "bench_support.h"

namespace vx::bench {

namespace {

// Runs first and counts for nothing: the first benchmark of a run otherwise pays for the processor's clock
// ramping up and the first touches of memory.
void warmUp(benchmark::State& state) {
    std::vector<float> out(kBlock);
    for (auto _ : state) {
        for (int repeat = 0; repeat < 64; ++repeat) std::fill(out.begin(), out.end(), static_cast<float>(repeat));
        benchmark::DoNotOptimize(out.data());
    }
}

void fill(benchmark::State& state) {
    std::vector<float> out(kBlock);
    float value = 0.25f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(value);
        std::fill(out.begin(), out.end(), value);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    if (out[kBlock - 1] != 0.25f) state.SkipWithError("fill wrote the wrong value");
    countSamples(state, kBlock);
}

void copy(benchmark::State& state) {
    const std::vector<float> in = noise(kBlock);
    // The destination is moved off the source's 4 KiB alignment: a store and a load 4 KiB apart look alike to
    // the processor and stall each other, which would time the alias, not the copy.
    std::vector<float> storage(kBlock + 64);
    float* out = storage.data() + 40;
    for (auto _ : state) {
        benchmark::DoNotOptimize(in.data());
        std::memcpy(out, in.data(), kBlock * sizeof(float));
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    if (!std::equal(in.begin(), in.end(), out)) state.SkipWithError("copy did not copy");
    countSamples(state, kBlock);
}

void twoInOneOut(benchmark::State& state) {
    const std::vector<float> x = noise(kBlock, 1), y = noise(kBlock, 2);
    std::vector<float> out(kBlock);
    double a = 0.25, b = 0.75;
    for (auto _ : state) {
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        for (int32_t i = 0; i < kBlock; ++i) out[i] = static_cast<float>(a * x[i] + b * y[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    if (out[7] != static_cast<float>(0.25 * x[7] + 0.75 * y[7])) state.SkipWithError("wrong mix");
    countSamples(state, kBlock);
}

void oneInTwoOut(benchmark::State& state) {
    const std::vector<float> x = noise(kBlock);
    std::vector<float> left(kBlock), right(kBlock);
    double g1 = 0.25, g2 = 0.75;
    for (auto _ : state) {
        benchmark::DoNotOptimize(g1);
        benchmark::DoNotOptimize(g2);
        for (int32_t i = 0; i < kBlock; ++i) {
            left[i] = static_cast<float>(g1 * x[i]);
            right[i] = static_cast<float>(g2 * x[i]);
        }
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::ClobberMemory();
    }
    if (right[3] != static_cast<float>(0.75 * x[3])) state.SkipWithError("wrong split");
    countSamples(state, kBlock);
}

} // namespace

void registerYardsticks() {
    benchmark::RegisterBenchmark("warm_up", warmUp)->MinTime(0.5);
    registerBenchmark("yardstick/fill", "", fill);
    registerBenchmark("yardstick/copy", "", copy);
    registerBenchmark("yardstick/two_in_one_out", "", twoInOneOut);
    registerBenchmark("yardstick/one_in_two_out", "", oneInTwoOut);
}

} // namespace vx::bench
