// The oscillator's module-wide tables: one sine table, three pitch tables and ten band-limited harmonic table
// sets that live in host memory shared by name, so that every instance in a process uses one copy.
//
// Nothing here is evaluated while audio runs: a waveform is read by linear interpolation from a table already
// band-limited to a number of harmonics, and a pitch becomes a phase increment through the small exponential
// tables. Two shapes of table exist: the exact oscillator's 512-point tables, and the HQ oscillator's 16384-point
// ones, whose interpolation images lie 1024 times (60 dB) lower. Each has its own shared names, its own sine table
// and its own tables per rate; everything here is written once over the shape.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vx::osc {

inline constexpr int kMaxHarmonics = 256;
inline constexpr int kWaveforms = 11; // Sine and the ten harmonic waveforms
inline constexpr int kPitchHzPoints = 7200;

// A table shape: Points points a cycle (a power of two), each table followed by the guard point (point 0 again)
// and three floats never written.
template <int Points>
struct TableShape {
    static constexpr int kPoints = Points;
    static constexpr int kStride = Points + 4;
    static constexpr int kSetFloats = kMaxHarmonics * kStride;
};

// The exact oscillator's tables, and the shared names of its ten sets in list order (Saw first).
struct ExactTables : TableShape<512> {
    static constexpr const char* kSetNames[kWaveforms - 1] = {
        "VX_OSC_A_SAW",    "VX_OSC_A_RAMP",  "VX_OSC_A_SOFT_RAMP", "VX_OSC_A_PEAK_RAMP", "VX_OSC_A_SQUARE",
        "VX_OSC_A_TRI",    "VX_OSC_A_PEAKS", "VX_OSC_A_OCTAVA",    "VX_OSC_A_CLUST1",    "VX_OSC_A_CLUST2",
    };
};

// The HQ oscillator's: the same harmonics at 32 times the points, under names of their own (a set of one shape
// must never be read as the other; "HQ2": not the 4096-point sets an earlier HQ build shared as "VX_OSC_A_HQ_...").
struct HqTables : TableShape<16384> {
    static constexpr const char* kSetNames[kWaveforms - 1] = {
        "VX_OSC_A_HQ2_SAW",  "VX_OSC_A_HQ2_RAMP",  "VX_OSC_A_HQ2_SOFT_RAMP", "VX_OSC_A_HQ2_PEAK_RAMP", "VX_OSC_A_HQ2_SQUARE",
        "VX_OSC_A_HQ2_TRI",  "VX_OSC_A_HQ2_PEAKS", "VX_OSC_A_HQ2_OCTAVA",    "VX_OSC_A_HQ2_CLUST1",    "VX_OSC_A_HQ2_CLUST2",
    };
};

struct ExpStep {
    float delta;
    float base;
};

enum Waveform : int16_t {
    kSine, kSaw, kRamp, kSoftRamp, kPeakRamp, kSquare, kTriangle, kPeak, kOctava, kCluster1, kCluster2
};

// What depends on neither the sample rate nor the shape, built by the first open in the process and never
// changed after.
struct OscTables {
    float harmonicAmplitudes[kMaxHarmonics]; // scratch of the set builder (under the open lock)
    float pitchHzTable[kPitchHzPoints];
    bool built;
};

// The module's one copy. Written only inside the first open, read by every routine.
extern OscTables gTables;

// The sine table of shape T (0.5 sin, T::kPoints points and the guard point), built by the first open of T.
template <class T>
float* sineTable() {
    static float table[T::kPoints + 1];
    return table;
}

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

template <class T>
void buildSineTable();
void buildPitchHzTable();
void buildPitchTables(RateTables& rate); // octaveTable and expStepTable, from zeroVoltIncrement
// Writes the amplitude series of a harmonic waveform (kSaw .. kCluster2) into harmonicAmplitudes.
void writeAmplitudeSeries(Waveform waveform);
// Normalises harmonicAmplitudes in place and writes all 256 tables of `set` (T::kSetFloats floats).
template <class T>
void buildHarmonicSet(float* set);

// Asks the host for a table set: answers the set's address (stored in *pointer) and whether it must be filled.
using SharedTableRequest = bool (*)(void* context, const char* name, float** pointer, int32_t floats);

// The build sequence of open: the rate-independent tables the first time, then the tables of `sampleRate` the first
// time that rate is opened (asking the host for the sets then). Serialised, so instances opened on several threads
// at once build everything once. Answers the rate's tables of shape T, valid for the life of the process.
template <class T>
const RateTables& openTables(float sampleRate, SharedTableRequest request, void* context);
// The tables of shape T of a rate already opened, or null.
template <class T>
const RateTables* findRateTables(float sampleRate);

// The table for n harmonics of a set of shape T (n limited to 1..256).
template <class T>
inline const float* harmonicTable(const float* set, int n) {
    if (n < 1) n = 1;
    if (n > kMaxHarmonics) n = kMaxHarmonics;
    return set + static_cast<std::ptrdiff_t>(n - 1) * T::kStride;
}

// A set's table for min(count, harmonics), or the sine table itself, which has no harmonic counts.
template <class T>
inline const float* tableFor(const float* table, int count, uint32_t harmonics) {
    if (table == sineTable<T>()) return table;
    const int wanted = harmonics < static_cast<uint32_t>(count) ? static_cast<int>(harmonics) : count;
    return harmonicTable<T>(table, wanted);
}

} // namespace vx::osc
