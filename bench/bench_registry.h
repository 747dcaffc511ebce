// The benchmark families, registered in this order by main.
#pragma once

namespace vx::bench {
void registerYardsticks();
void registerOscillatorBenchmarks();
void registerFilterBenchmarks();
void registerPanMixBenchmarks();
void registerPeerBenchmarks();
void registerPeerBenchmarksO2();
void registerHostBenchmarks();
void registerVoiceBenchmarks();
} // namespace vx::bench
