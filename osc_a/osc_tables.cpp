/*
 * Computes the oscillator's lookup tables and keeps one entry per sample rate. The constructor
 * fills the sine and pitch-to-Hz arrays, because each harmonic set is summed from that sine. On a
 * new rate, open derives the pitch tables, asks the host for ten sets, fills those it is told to
 * fill and appends the finished entry. One mutex guards the list of rates, for lookups as well as
 * builds.
 */
#include "osc_tables.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <vector>
#include <numbers>

namespace vx::osc {

template <class T>
void buildSineTable(float* sine) {
    for (int i = 0; i <= T::kPoints; ++i)
        sine[i] = static_cast<float>(std::sin(i * (1.0 / T::kPoints) * 2.0 * std::numbers::pi) * 0.5);
}

namespace {

// 120 entries per octave, with 13.75 Hz at index 3600: index 4200 is five octaves up, 440 Hz.
void buildPitchHzTable(float* pitchHz) {
    for (int i = 0; i < kPitchHzPoints; ++i) {
        const float e = static_cast<float>((i - 3600) * (1.0 / 120.0));
        pitchHz[i] = static_cast<float>(std::exp2(static_cast<double>(e)) * 13.75);
    }
}

// octaveTable and expStepTable, from zeroVoltIncrement.
void buildPitchTables(RateTables& rate) {
    // Index 30 is the factor 1, so a whole octave from -30 to 30 indexes the table after adding
    // 30.
    for (int m = 0; m <= 30; ++m) rate.octaveTable[30 + m] = static_cast<float>(std::ldexp(1.0, m));
    for (int m = 1; m <= 30; ++m) rate.octaveTable[30 - m] = static_cast<float>(1.0 / std::ldexp(1.0, m));
    const long double z = rate.zeroVoltIncrement;
    for (int i = 0; i <= 256; ++i) {
        const long double b = z * std::exp2(static_cast<long double>(i) / 256.0L);
        const long double c = z * std::exp2(static_cast<long double>(i + 1) / 256.0L);
        rate.expStepTable[i].base = static_cast<float>(b);
        // The difference is taken in long double before narrowing; subtracting two neighbouring
        // floats would lose most of its digits.
        rate.expStepTable[i].delta = static_cast<float>(c - b);
    }
}

} // namespace

// a[h - 1] belongs to harmonic h. kSine writes only zeros, which buildHarmonicSet cannot
// normalise, so open starts at kSaw.
void writeAmplitudeSeries(Waveform waveform, float* a) {
    float running = 1.0f;     // Soft Ramp, Peak Ramp: the geometric series
    float r = 1.0f, s = 1.0f; // Triangle, Peak: the divisor and the alternating sign
    int powerOfTwo = 1;       // Octava
    for (int h = 1; h <= kMaxHarmonics; ++h) {
        const bool odd = (h % 2) == 1;
        float value = 0.0f;
        switch (waveform) {
        case kSaw: value = static_cast<float>(-1.0 / h); break;
        case kRamp: value = static_cast<float>(1.0 / h); break;
        case kSoftRamp:
            value = running;
            running = running * 0.5f;
            break;
        case kPeakRamp:
            value = running;
            running = running * 0.8f;
            break;
        case kSquare: value = odd ? static_cast<float>(1.0 / h) : 0.0f; break;
        case kTriangle:
        case kPeak:
            if (odd) {
                // The divisor r is the harmonic number only for Triangle (1, -1/9, 1/25); for Peak
                // it runs 1, 1.75, 2.5 over harmonics 1, 3, 5.
                value = static_cast<float>((1.0 / (static_cast<double>(r) * r)) * s);
                r = r + (waveform == kTriangle ? 2.0f : 0.75f);
                s = -s;
            }
            break;
        case kOctava:
            if (h == powerOfTwo) {
                value = static_cast<float>(1.0 / h);
                powerOfTwo *= 2;
            }
            break;
        // Keeps harmonics 1, 2, 5, 6, 9, 10 and so on; Cluster2 keeps 1, 4, 5, 8, 9, 12.
        case kCluster1: value = ((h - 1) % 4 == 0 || (h - 1) % 4 == 1) ? static_cast<float>(1.0 / h) : 0.0f; break;
        case kCluster2: value = ((h - 1) % 4 == 0 || (h - 1) % 4 == 3) ? static_cast<float>(1.0 / h) : 0.0f; break;
        case kSine: break;
        }
        a[h - 1] = value;
    }
}

// One scale, taken from all 256 amplitudes, serves every table, so a harmonic keeps its level
// whatever the count. For Saw the sum is about 1.641 and the scale about 0.609.
template <class T>
void buildHarmonicSet(const float* sine, float* a, float* set) {
    double sum = 0.0;
    for (int h = 1; h <= kMaxHarmonics; ++h) sum += std::fabs(static_cast<double>(a[h - 1])) / h;
    const double scale = 1.0 / sum;
    for (int h = 0; h < kMaxHarmonics; ++h) a[h] = static_cast<float>(a[h] * scale);

    for (int j = 0; j <= T::kPoints; ++j) {
        double acc = 0.0;
        // The guard point wraps to step 0, making it equal to point 0 exactly.
        const int step = j % T::kPoints;
        int index = step;
        for (int h = 1; h <= kMaxHarmonics; ++h) {
            acc += static_cast<double>(sine[index]) * a[h - 1];
            // The running sum after harmonic h is itself the table for h harmonics, so one pass
            // per point fills all 256.
            set[static_cast<std::ptrdiff_t>(h - 1) * T::kStride + j] = static_cast<float>(acc);
            // Harmonic h reads the sine at h * step modulo the table size: with 512 points, step
            // 200 reads 200, 400, 88.
            index = (index + step) % T::kPoints;
        }
    }
}

template <class T>
TableStore<T>::TableStore() {
    buildSineTable<T>(sine_);
    buildPitchHzTable(pitchHz_);
}

template <class T>
TableStore<T>& TableStore<T>::shared() {
    static TableStore store;
    return store;
}

// The caller holds building_. NaN never equals itself, so without the second test each open at a
// NaN rate would add another entry.
template <class T>
const RateTables* TableStore<T>::findLocked(float sampleRate) const {
    for (const auto& rate : rates_)
        if (rate->sampleRate == sampleRate || (std::isnan(rate->sampleRate) && std::isnan(sampleRate))) return rate.get();
    return nullptr;
}

template <class T>
const RateTables* TableStore<T>::find(float sampleRate) {
    std::lock_guard lock(building_);
    return findLocked(sampleRate);
}

// The lock is held while `request` runs, so that callback must not call open or find on this
// store.
template <class T>
const RateTables& TableStore<T>::open(float sampleRate, SharedTableRequest request, void* context) {
    std::lock_guard lock(building_);
    if (const RateTables* known = findLocked(sampleRate)) return *known;
    auto rate = std::make_unique<RateTables>();
    rate->sampleRate = sampleRate;
    // Must be set before buildPitchTables, which scales its exponential steps by it.
    rate->zeroVoltIncrement = 13.75 / static_cast<double>(sampleRate);
    rate->sine = sine_;
    rate->pitchHz = pitchHz_;
    buildPitchTables(*rate);
    for (int k = 0; k < kWaveforms - 1; ++k) {
        // This address lies in the heap entry, so it stays valid when the unique_ptr moves into
        // rates_.
        float** pointer = &rate->setPointers[k];
        const bool fill = request(context, T::kSetNames[k], pointer, T::kSetFloats);
        if (fill && *pointer) {
            float amplitudes[kMaxHarmonics];
            writeAmplitudeSeries(static_cast<Waveform>(k + 1), amplitudes);
            buildHarmonicSet<T>(sine_, amplitudes, *pointer);
        }
        // A host that has no memory for a set leaves that waveform playing the sine table.
        rate->waveTables[k + 1] = *pointer ? *pointer : sine_;
    }
    rate->waveTables[0] = sine_;
    // A pitch sample of 0.1 means 1 kHz with this scale and 1 Hz with the next: 0.1 * 10000 /
    // 44100 is 1000 / 44100 cycles per sample.
    rate->khzScale = static_cast<float>(1.0 / (static_cast<double>(sampleRate) * 0.0001));
    rate->hzScale = static_cast<float>(1.0 / (static_cast<double>(sampleRate) * 0.1));
    rates_.push_back(std::move(rate));
    return *rates_.back();
}

// The template bodies are visible only here, so a further table shape needs its own instantiations
// to link.
template class TableStore<ExactTables>;
template class TableStore<HqTables>;
template void buildSineTable<ExactTables>(float*);
template void buildSineTable<HqTables>(float*);
template void buildHarmonicSet<ExactTables>(const float*, float*, float*);
template void buildHarmonicSet<HqTables>(const float*, float*, float*);

} // namespace vx::osc
