// The additive wavetable oscillator: one or two band-limited waveforms read at a phase that advances at the
// pitch frequency, combined by the wave mode; hard sync, HOLD and an idle state that sleeps.
#pragma once

#include <algorithm>
#include <cstdint>

#include "osc_tables.h"
#include "restart_residuals.h"
#include "se_module_base.h"
#include "wave_render.h"

namespace vx::osc {

enum Pin : int32_t {
    kPitch, kMod, kSync, kWaveOut, kWaveformA, kWaveformB, kHarmonicsA, kHarmonicsB, kWaveMode, kFreqLimit,
    kLimitFreq, kPitchMode, kPitchModAccuracy, kSyncAccuracy, kHold, kActive, kPinCount
};

// The exact oscillator, and the HQ one built from the same code: the same pins, modes and routines over tables
// of 32 times the points, a hard sync whose restart is band-limited (polyBLEP and polyBLAMP residuals, and their
// kin for curvature, at each sub-sample restart), and a harmonic limit never above 0.45 x the
// sample rate, so that Limit Freq ON never folds back.
struct ExactOscillator {
    using Tables = ExactTables;
    static constexpr bool kSmoothSync = false;
    static constexpr double kLimitCeiling = 0.0; // of the sample rate; 0: Freq Limit as set
};
struct HqOscillator {
    using Tables = HqTables;
    static constexpr bool kSmoothSync = true;
    static constexpr double kLimitCeiling = 0.45;
};

// The HQ build's restart: the phases at which it looks at the waveform (phase 0 and where the old phase had got to,
// each with a neighbour either side for the derivatives). What it adds about the restart: restart_residuals.h.
inline constexpr int kRestartProbes = 6;

struct ModuleInspector; // tests look at the fields through it

// Where a sync restart puts the phase: at zero (Sync Accuracy Low), or at the part of a sample since the crossing
// at the Oct or the linear pitch (High).
enum class SyncPhase { Zero, Oct, Lin };

template <class V>
class BasicModule : public SEModule_base {
public:
    using SEModule_base::SEModule_base;
    using Routine = void (BasicModule::*)(int32_t, int32_t);

    void onPinStateChange(SEPin& pin) override;
    void onOpen() override;
    bool describePin(int32_t index, SEPinProperties& properties) override;

    using Kernels = TableKernels<V::Tables::kPoints>;

    // The rendering routines: one per wave mode (Kernels::Single, Dual<+1>, Dual<-1>, DualWidth<+1>, DualWidth<-1>,
    // PhaseDist) and phase step (BlockStep: one increment per call; LinStep: per sample under Khz/Hz; OctStep: per
    // sample under Oct), each an entry of the routine table (renderingRoutine); PhaseDist Ext reads its phase from
    // the input.
    template <class Mode, class Step>
    void render(int32_t offset, int32_t count);
    void renderPhaseDistExt(int32_t o, int32_t n);

    // The sync wrapper around innerProcess, one per restart phase; and the two constant routines.
    template <SyncPhase P>
    void sync(int32_t offset, int32_t count);
    void processIdle(int32_t o, int32_t n);
    void processHold(int32_t o, int32_t n);

private:
    friend struct ModuleInspector;
    using RestartProbe = void (BasicModule::*)(int32_t i, const double (&cycles)[kRestartProbes],
                                               double (&values)[kRestartProbes]);
    // The output of wave mode Mode at each of `cycles` (the phase input as at buffer sample i), by the mode's own
    // formula; one per wave mode, installed with the rendering routine. PhaseDist Ext plays its input's phase, so a
    // restart makes no step there (restartProbeNone).
    template <class Mode>
    void restartProbe(int32_t i, const double (&cycles)[kRestartProbes], double (&values)[kRestartProbes]);
    void restartProbeNone(int32_t i, const double (&cycles)[kRestartProbes], double (&values)[kRestartProbes]);
    static RestartProbe restartProbeFor(int16_t waveMode); // null for a wave mode outside the list
    // Runs the routine a sync wrapper wraps over `count` samples from `at`; in the HQ build then adds `pending` (the
    // residuals of restarts, from `at` on) to the first of them and moves what is left to the samples after.
    void renderStretch(int32_t at, int32_t count, double (&pending)[kRestartAfter]);
    // The HQ build's correction of a restart `passed` of a sample before buffer sample `at`, which `before` samples
    // of the call precede: the residuals go on those of them it reaches (a restart at a call's first samples keeps
    // part of its step), and into `pending` for the samples from `at` on (carried into the next call past its end).
    void bandLimitRestart(int32_t at, int32_t before, double passed, double increment, double (&pending)[kRestartAfter]);
    void clearCarriedCorrections() { std::fill(std::begin(carriedCorrections), std::end(carriedCorrections), 0.0); }
    int32_t harmonicCount(float p0);
    int32_t computeHarmonicCount(float p0) const;
    void pitchUpdate(float v);
    void selectRoutine();
    // Hold or idle: a constant output, reported static, asking to sleep after one block.
    void enterConstant(Routine routine);
    void reportOutput(int32_t state) { setOutputState(outputPin, SampleClock(), state); }
    static bool requestTable(void* module, const char* name, float** pointer, int32_t floats);

    const RateTables* rates{};  // the tables of the rate this instance was opened at (its shape's shared store's)
    const float* tableA{};      // the base of the table set of Waveform A and B (rates->sine for Sine)
    const float* tableB{};
    float* pitchIn{};           // bound buffers of the pins of the same names
    float* syncIn{};
    float* waveOut{};
    float* modIn{};             // "Phase/Width/Depth +/-10"
    float* freqLimitIn{};
    float modValue{};           // the static phase input, as last notified
    float lastSync{};           // the sync sample before the next one looked at, for edge detection
    float freqLimitHz{};        // the frequency limit in Hz, at least 1
    double phase{};             // in cycles, in [0, 1) between calls
    double phaseIncrement{};    // cycles per sample of the static pitch, as last notified
    float linearPitchScale{};   // cycles per sample per pitch sample under Khz or Hz
    int32_t pitchStreaming{};   // 1 while each input streams, as last notified
    int32_t syncStreaming{};
    int32_t modStreaming{};
    uint32_t harmonicsA{};      // the harmonic counts asked for (1 .. 256)
    uint32_t harmonicsB{};
    int32_t hostBlockSize{};    // the block size at open: where Hold finds the previous block's last sample
    bool countKnown{};          // countForPitch holds the harmonic count of the pitch sample with countPitchBits
    uint32_t countPitchBits{};
    int32_t countForPitch{};
    Routine innerProcess{};     // the rendering routine a sync wrapper calls between edges
    RestartProbe probe{};       // the waveform of innerProcess's wave mode, for the HQ build's restarts
    double carriedCorrections[kRestartAfter]{}; // the residuals of a restart at the last call's end that fall on the
                                                // next call's first samples; cleared when no sync wrapper runs
    SEPin* outputPin{};         // "Wave.Out", for its state reports
    int16_t waveformA{};        // bound list fields: the item values of the pins of the same names
    int16_t waveformB{};
    int16_t waveMode{};
    int16_t pitchMode{};
    int16_t pitchModAccuracy{};
    int16_t syncAccuracy{};
    int16_t hold{};
    int16_t active{};
    int16_t limitFreq{};
    int16_t harmonicsAIndex{};
    int16_t harmonicsBIndex{};
    int openRoundingMode{}; // the thread's rounding mode at open, restored by every routine that switches it
};

using Module = BasicModule<ExactOscillator>;
using HqModule = BasicModule<HqOscillator>;
extern template class BasicModule<ExactOscillator>;
extern template class BasicModule<HqOscillator>;

} // namespace vx::osc
