// make bench: every routine family in ns per sample beside the yardstick of its memory traffic.
#include "bench_registry.h"
#include "bench_support.h"

int main(int argc, char** argv) {
    vx::bench::registerYardsticks();
    vx::bench::registerOscillatorBenchmarks();
    vx::bench::registerFilterBenchmarks();
    vx::bench::registerPanMixBenchmarks();
    vx::bench::registerPeerBenchmarks();
    vx::bench::registerPeerBenchmarksO2();
    vx::bench::registerHostBenchmarks();
    vx::bench::registerVoiceBenchmarks();
    return vx::bench::runAll(argc, argv);
}
