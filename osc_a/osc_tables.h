// The oscillator's module-wide tables: a sine table, three pitch tables (pitch to Hz, and each rate's octave and
// exponential step tables) and ten band-limited harmonic table sets. The sets live in host memory shared by name;
// the rest belongs to one store (TableStore), so that every instance in a process uses one copy.
//
// Nothing here is evaluated while audio runs: a waveform is read by linear interpolation from a table already
// band-limited to a number of harmonics, and a pitch becomes a phase increment through the small exponential
// tables. Two shapes of table exist: the exact oscillator's 512-point tables, and the HQ oscillator's 16384-point
// ones, whose interpolation images lie 1024 times (60 dB) lower. Each has its own shared names and its own store;
// everything here is written once over the shape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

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

// What an instance reads while it runs: the tables of its sample rate, built by the first open at that rate,
// published whole and never changed after (so an instance reads them without a lock while others open at other
// rates), and the rate-independent tables of the store it came from.
struct RateTables {
    float sampleRate;
    double zeroVoltIncrement;
    float octaveTable[61];
    ExpStep expStepTable[257];
    float khzScale;
    float hzScale;
    const float* waveTables[kWaveforms]; // Sine: sine; otherwise the set's base (sine if none was had)
    float* setPointers[kWaveforms - 1];   // where the host stored each set's address at this rate's first open
    const float* sine;                    // the store's sine table
    const float* pitchHz;                 // the store's pitch-to-Hz table, kPitchHzPoints entries
};

// Asks the host for a table set: answers the set's address (stored in *pointer) and whether it must be filled.
using SharedTableRequest = bool (*)(void* context, const char* name, float** pointer, int32_t floats);

// The oscillator's own tables of shape T: the sine table, the pitch-to-Hz table and the tables of every rate opened
// (the harmonic sets are host memory, shared by name). One object owns them for its life: the library's shared
// store, which every instance opens from so that a process holds one copy, or a test's own. The sine and pitch
// tables are built with the store; a rate's tables by its first open.
template <class T>
class TableStore {
public:
    TableStore();
    TableStore(const TableStore&) = delete;
    TableStore& operator=(const TableStore&) = delete;

    // The library's store, made by the first open in the process.
    static TableStore& shared();

    // The tables of `sampleRate`, built the first time that rate is opened (asking the host for the sets then).
    // Serialised, so instances opened on several threads at once build everything once. Valid for the store's life.
    const RateTables& open(float sampleRate, SharedTableRequest request, void* context);
    // The tables of a rate already opened, or null.
    const RateTables* find(float sampleRate);

private:
    const RateTables* findLocked(float sampleRate) const;

    std::mutex building_;
    float sine_[T::kPoints + 1];
    float pitchHz_[kPitchHzPoints];
    std::vector<std::unique_ptr<RateTables>> rates_; // an entry never moves or changes once made
};

// The builders, over memory the caller gives.
// The sine table of shape T: 0.5 sin, T::kPoints points and the guard point.
template <class T>
void buildSineTable(float* sine);
// Writes the amplitude series of a harmonic waveform (kSaw .. kCluster2) into amplitudes[0 .. kMaxHarmonics).
void writeAmplitudeSeries(Waveform waveform, float* amplitudes);
// Normalises `amplitudes` in place and writes all 256 tables of `set` (T::kSetFloats floats) from `sine`.
template <class T>
void buildHarmonicSet(const float* sine, float* amplitudes, float* set);

// The table for n harmonics of a set of shape T (n limited to 1..256).
template <class T>
inline const float* harmonicTable(const float* set, int n) {
    if (n < 1) n = 1;
    if (n > kMaxHarmonics) n = kMaxHarmonics;
    return set + static_cast<std::ptrdiff_t>(n - 1) * T::kStride;
}

// A set's table for min(count, harmonics), or the sine table itself, which has no harmonic counts.
template <class T>
inline const float* tableFor(const RateTables& rate, const float* table, int count, uint32_t harmonics) {
    if (table == rate.sine) return table;
    const int wanted = harmonics < static_cast<uint32_t>(count) ? static_cast<int>(harmonics) : count;
    return harmonicTable<T>(table, wanted);
}

} // namespace vx::osc
