// The oscillator's module-wide tables: one sine table, three pitch tables and ten band-limited harmonic table
// sets that live in host memory shared by name, so that every instance in a process uses one copy.
//
// Nothing here is evaluated while audio runs: a waveform is read by linear interpolation from a 512-point
// table already band-limited to a number of harmonics, and a pitch becomes a phase increment through the small
// exponential tables.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vx::osc {

inline constexpr int kTablePoints = 512;
inline constexpr int kTableStride = 516; // 512 points, the guard point, and three floats never written
inline constexpr int kMaxHarmonics = 256;
inline constexpr int kSetFloats = kMaxHarmonics * kTableStride; // 132096
inline constexpr int kWaveforms = 11;                           // Sine and the ten harmonic waveforms
inline constexpr int kPitchHzPoints = 7200;

struct ExpStep {
    float delta;
    float base;
};

enum Waveform : int16_t {
    kSine, kSaw, kRamp, kSoftRamp, kPeakRamp, kSquare, kTriangle, kPeak, kOctava, kCluster1, kCluster2
};

// The shared names of the ten sets, in list order (Saw first).
extern const char* const kSetNames[kWaveforms - 1];

// What does not depend on the sample rate, built by the first open in the process and never changed after.
struct OscTables {
    float sineTable[kTablePoints + 1];
    float harmonicAmplitudes[kMaxHarmonics]; // scratch of the set builder (under the open lock)
    float pitchHzTable[kPitchHzPoints];
    bool built;
};

// The module's one copy. Written only inside the first open, read by every routine.
extern OscTables gTables;

// What depends on the sample rate: built by the first open at that rate, published whole and never changed after,
// so an instance reads the tables of its own rate without a lock while others open at other rates.
struct RateTables {
    float sampleRate;
    double zeroVoltIncrement;
    float octaveTable[61];
    ExpStep expStepTable[257];
    float khzScale;
    float hzScale;
    const float* waveTables[kWaveforms]; // Sine: sineTable; otherwise the set's base (sineTable if none was had)
    float* setPointers[kWaveforms - 1];   // where the host stored each set's address at this rate's first open
};

void buildSineTable();
void buildPitchHzTable();
void buildPitchTables(RateTables& rate); // octaveTable and expStepTable, from zeroVoltIncrement
// Writes the amplitude series of a harmonic waveform (kSaw .. kCluster2) into harmonicAmplitudes.
void writeAmplitudeSeries(Waveform waveform);
// Normalises harmonicAmplitudes in place and writes all 256 tables of `set`.
void buildHarmonicSet(float* set);

// Asks the host for a table set: answers the set's address (stored in *pointer) and whether it must be filled.
using SharedTableRequest = bool (*)(void* context, const char* name, float** pointer, int32_t floats);

// The build sequence of open: the rate-independent tables the first time, then the tables of `sampleRate` the first
// time that rate is opened (asking the host for the sets then). Serialised, so instances opened on several threads
// at once build everything once. Answers the rate's tables, valid for the life of the process.
const RateTables& openTables(float sampleRate, SharedTableRequest request, void* context);
// The tables of a rate already opened, or null.
const RateTables* findRateTables(float sampleRate);

// The table for n harmonics of a set (n limited to 1..256).
inline const float* harmonicTable(const float* set, int n) {
    if (n < 1) n = 1;
    if (n > kMaxHarmonics) n = kMaxHarmonics;
    return set + static_cast<std::ptrdiff_t>(n - 1) * kTableStride;
}

// A set's table for min(count, harmonics), or the sine table itself, which has no harmonic counts.
inline const float* tableFor(const float* table, int count, uint32_t harmonics) {
    if (table == gTables.sineTable) return table;
    const int wanted = harmonics < static_cast<uint32_t>(count) ? static_cast<int>(harmonics) : count;
    return harmonicTable(table, wanted);
}

} // namespace vx::osc
