#include "osc_module.h"

#include <algorithm>
#include <array>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>

#include "osc_pins.h"

namespace vx::osc {

namespace {

static_assert(kHarmonicsItems == kMaxHarmonics, "Harmonics A and B list every harmonic count");

enum Variant { kBlock, kLin, kOct };

// The rendering routines of wave mode Mode, one per phase step in Variant's order.
template <class M, class Mode>
constexpr std::array<typename M::Routine, 3> routineRow() {
    using K = typename M::Kernels;
    return {&M::template render<Mode, typename K::BlockStep>, &M::template render<Mode, typename K::LinStep>,
            &M::template render<Mode, typename K::OctStep>};
}

// Rendering routine by wave mode (0..5, 7) and variant.
template <class V>
typename BasicModule<V>::Routine renderingRoutine(int16_t waveMode, Variant variant) {
    using M = BasicModule<V>;
    using K = typename M::Kernels;
    static constexpr std::array<typename M::Routine, 3> kTable[6] = {
        routineRow<M, typename K::Single>(),
        routineRow<M, typename K::template Dual<+1>>(),
        routineRow<M, typename K::template Dual<-1>>(),
        routineRow<M, typename K::template DualWidth<+1>>(),
        routineRow<M, typename K::template DualWidth<-1>>(),
        routineRow<M, typename K::PhaseDist>(),
    };
    if (waveMode == 7) return &M::renderPhaseDistExt;
    if (waveMode < 0 || waveMode > 5) return nullptr;
    return kTable[waveMode][variant];
}

} // namespace

template <class V>
bool BasicModule<V>::describePin(int32_t index, SEPinProperties& properties) {
    void* const fields[kPinCount] = {&pitchIn,    &modIn,     &syncIn,         &waveOut,         &waveformA,
                                     &waveformB,  &harmonicsAIndex, &harmonicsBIndex, &waveMode,  &freqLimitIn,
                                     &limitFreq,  &pitchMode, &pitchModAccuracy, &syncAccuracy, &hold,
                                     &active};
    return shell::describeFromTable(kPins, fields, index, properties);
}

template <class V>
bool BasicModule<V>::requestTable(void* module, const char* name, float** pointer, int32_t floats) {
    return static_cast<BasicModule*>(module)->allocateSharedTable(name, pointer, floats, -1.0f);
}

template <class V>
void BasicModule<V>::onOpen() {
    SEModule_base::onOpen();
    openRoundingMode = std::fegetround();
    hostBlockSize = blockSize();
    outputPin = getPin(kWaveOut);
    rates = &TableStore<typename V::Tables>::shared().open(sampleRate(), &BasicModule::requestTable, this);
    tableA = tableB = rates->sine;
    lastSync = -1.0f;
    phase = 0.0;
    linearPitchScale = 0.0f;
    if constexpr (V::kSmoothSync) RestartResiduals::get(); // built here, not in a routine
    // A sync wrapper may be installed before any wave mode was seen; it must never call an unset routine.
    innerProcess = &BasicModule::render<typename Kernels::Single, typename Kernels::BlockStep>;
    probe = &BasicModule::restartProbe<typename Kernels::Single>;
}

template <class V>
void BasicModule<V>::pitchUpdate(float v) {
    switch (pitchMode) {
    case 0: phaseIncrement = octaveIncrement(*rates, v); break; // notifications run in the default, nearest mode
    case 1:
        linearPitchScale = rates->khzScale;
        phaseIncrement = static_cast<double>(rates->khzScale) * v;
        break;
    case 2:
        linearPitchScale = rates->hzScale;
        phaseIncrement = static_cast<double>(rates->hzScale) * v;
        break;
    default: break;
    }
}

template <class V>
void BasicModule<V>::onPinStateChange(SEPin& pin) {
    countKnown = false;
    const bool streaming = pin.isStreaming();
    switch (pin.getPinIndex()) {
    case kPitch:
        pitchStreaming = streaming ? 1 : 0;
        pitchUpdate(pinValue(pin));
        break;
    case kMod:
        modStreaming = streaming ? 1 : 0;
        if (!streaming) modValue = pinValue(pin);
        break;
    case kSync:
        if (streaming) {
            syncStreaming = 1;
        } else {
            syncStreaming = 0;
            const float v = pinValue(pin);
            if (lastSync <= 0.0f && v > 0.0f) phase = 0.0;
            lastSync = v;
        }
        break;
    case kWaveformA:
        if (waveformA >= 0 && waveformA < kWaveforms) tableA = rates->waveTables[waveformA];
        break;
    case kWaveformB:
        if (waveformB >= 0 && waveformB < kWaveforms) tableB = rates->waveTables[waveformB];
        break;
    case kHarmonicsA: harmonicsA = static_cast<uint32_t>(std::clamp(harmonicsAIndex + 1, 1, kMaxHarmonics)); break;
    case kHarmonicsB: harmonicsB = static_cast<uint32_t>(std::clamp(harmonicsBIndex + 1, 1, kMaxHarmonics)); break;
    case kFreqLimit: {
        const float hz = 10.0f * pinValue(pin);
        freqLimitHz = hz > 1.0f ? hz : 1.0f; // NaN too becomes 1 Hz
        break;
    }
    case kPitchMode: pitchUpdate(pinValue(getPin(kPitch))); break;
    case kHold:
        if (hold == 0 && active != 0)
            reportOutput(VX_OUTPUT_STREAMING);
        else
            enterConstant(&BasicModule::processHold);
        break;
    case kActive:
        if (active != 0)
            reportOutput(VX_OUTPUT_STREAMING);
        else
            enterConstant(&BasicModule::processIdle);
        break;
    default: break;
    }
    selectRoutine();
}

template <class V>
void BasicModule<V>::enterConstant(Routine routine) {
    selectProcess(routine);
    clearCarriedCorrections();
    restartSleepCountdown();
    reportOutput(VX_OUTPUT_STATIC);
}

template <class V>
void BasicModule<V>::selectRoutine() {
    if (hold != 0 || active == 0) return;
    const Variant variant = (pitchModAccuracy == 0 || pitchStreaming == 0) ? kBlock : pitchMode == 0 ? kOct : kLin;
    const Routine chosen = renderingRoutine<V>(waveMode, variant);
    if (syncStreaming == 0) {
        if (chosen) selectProcess(chosen);
        clearCarriedCorrections(); // the next sync call need not follow the last one
        return;
    }
    if (chosen) innerProcess = chosen;
    if constexpr (V::kSmoothSync)
        if (const RestartProbe p = restartProbeFor(waveMode)) probe = p;
    // Low restarts at zero; High at the fraction of a sample since the crossing, at the Oct or the linear pitch.
    static constexpr Routine kSyncWrappers[3] = {&BasicModule::sync<SyncPhase::Zero>, &BasicModule::sync<SyncPhase::Oct>,
                                                 &BasicModule::sync<SyncPhase::Lin>};
    selectProcess(kSyncWrappers[syncAccuracy == 0 ? 0 : pitchMode == 0 ? 1 : 2]);
}

// The restart probe of each wave mode (0..5, 7), as renderingRoutine's rows.
template <class V>
typename BasicModule<V>::RestartProbe BasicModule<V>::restartProbeFor(int16_t waveMode) {
    static constexpr RestartProbe kProbes[6] = {
        &BasicModule::restartProbe<typename Kernels::Single>,
        &BasicModule::restartProbe<typename Kernels::template Dual<+1>>,
        &BasicModule::restartProbe<typename Kernels::template Dual<-1>>,
        &BasicModule::restartProbe<typename Kernels::template DualWidth<+1>>,
        &BasicModule::restartProbe<typename Kernels::template DualWidth<-1>>,
        &BasicModule::restartProbe<typename Kernels::PhaseDist>,
    };
    if (waveMode == 7) return &BasicModule::restartProbeNone;
    if (waveMode < 0 || waveMode > 5) return nullptr;
    return kProbes[waveMode];
}

template <class V>
int32_t BasicModule<V>::harmonicCount(float p0) {
    // The same pitch sample under the same settings (every call of a static pitch) gives the same count: the
    // division and its rounding switches are worked out once. Any notification forgets it.
    uint32_t bits;
    std::memcpy(&bits, &p0, sizeof bits);
    if (countKnown && bits == countPitchBits) return countForPitch;
    countKnown = true;
    countPitchBits = bits;
    countForPitch = computeHarmonicCount(p0);
    return countForPitch;
}

template <class V>
int32_t BasicModule<V>::computeHarmonicCount(float p0) const {
    if (limitFreq == 0) return kMaxHarmonics;
    const double hz = pitchMode == 0 ? pitchToHz(*rates, p0) : pitchMode == 1 ? 10000.0 * p0 : 10.0 * p0;
    double quotient = freqLimitHz;
    if constexpr (V::kLimitCeiling > 0.0) {
        // Whatever Freq Limit says, no harmonic goes past the ceiling, so nothing folds back at any rate.
        const double ceiling = V::kLimitCeiling * static_cast<double>(rates->sampleRate);
        if (ceiling < quotient) quotient = ceiling;
    }
    int32_t q;
#if defined(VX_OSC_EXACT_ROUNDING)
    q = exact::truncatedQuotient(quotient, hz);
#else
    {
        RoundingScope truncation(FE_TOWARDZERO, openRoundingMode);
        pinInMode(quotient);
        quotient /= hz;
        q = convertInCurrentMode(quotient); // beyond the 32-bit range (or infinite, or NaN): INT32_MIN
        pinInMode(q);
    }
#endif
    if (q == 0) return 1; // the fundamental always sounds
    if (q < 0 || q >= kMaxHarmonics) return kMaxHarmonics;
    return q;
}

template <class V>
template <class Mode, class Step>
void BasicModule<V>::render(int32_t offset, int32_t count) {
    if (count <= 0) return;
    const float p0 = pitchIn[offset];
    double increment = phaseIncrement;
    if constexpr (Step::kBlock) {
        if (pitchStreaming != 0)
            increment = pitchMode == 0 ? octaveIncrement(*rates, p0) : static_cast<double>(p0) * linearPitchScale;
    }
    const int32_t harmonics = harmonicCount(p0);
    RenderSetup setup{tableFor<typename V::Tables>(*rates, tableA, harmonics, harmonicsA),
                      Mode::kUsesB ? tableFor<typename V::Tables>(*rates, tableB, harmonics, harmonicsB) : nullptr,
                      pitchIn + offset,
                      modStreaming != 0 ? modIn + offset : nullptr,
                      waveOut + offset,
                      count,
                      modValue,
                      Kernels::kScale * increment,
                      linearPitchScale,
                      rates};
    double y = Kernels::kScale * phase;
    double wrapped;
    {
        RoundingScope floorMode(FE_DOWNWARD, openRoundingMode);
        pinInMode(y);
        const double phi = Kernels::template renderLoop<Mode, Step>(setup, y) / Kernels::kScale;
        wrapped = FloorOneLane::sub(phi, std::floor(phi)); // -0 where phi is whole
        pinInMode(wrapped);
    }
    // Between calls the phase lies in [0, 1); a phase that ran off to infinity or NaN starts again at 0.
    phase = (wrapped >= 0.0 && wrapped < 1.0) ? wrapped : 0.0;
}

template <class V>
void BasicModule<V>::renderPhaseDistExt(int32_t offset, int32_t count) {
    if (count <= 0) return;
    const float* table = tableFor<typename V::Tables>(*rates, tableA, kMaxHarmonics, harmonicsA);
    const float* mod = modIn + offset;
    float* out = waveOut + offset;
    // The positions come from the input stream, read after the mode is switched: nothing can be computed early.
    RoundingScope floorMode(FE_DOWNWARD, openRoundingMode);
    Kernels::renderAtInputPhase(table, mod, out, count);
}

template <class V>
template <class Mode>
void BasicModule<V>::restartProbe(int32_t i, const double (&cycles)[kRestartProbes], double (&values)[kRestartProbes]) {
    const int32_t harmonics = harmonicCount(pitchIn[i]);
    const float* a = tableFor<typename V::Tables>(*rates, tableA, harmonics, harmonicsA);
    const float* b = Mode::kUsesB ? tableFor<typename V::Tables>(*rates, tableB, harmonics, harmonicsB) : nullptr;
    const double ym = Kernels::kScale * (modStreaming != 0 ? static_cast<double>(modIn[i]) : static_cast<double>(modValue));
    RoundingScope floorMode(FE_DOWNWARD, openRoundingMode); // the table reads split positions as the routines do
    if constexpr (std::is_same_v<Mode, typename Kernels::PhaseDist>) {
        // PhaseDist bends A's phase by B's value, so about a phase it is no band-limited wave: its slope and
        // curvature there would ask for corrections far larger than the step. Only the step is corrected: each
        // neighbour reads as its point.
        for (int k = 0; k < 2; ++k) values[k] = Mode::template at<FloorOneLane>(a, b, Kernels::kScale * cycles[k], ym);
        for (int k = 2; k < kRestartProbes; ++k) values[k] = values[k % 2];
    } else {
        for (int k = 0; k < kRestartProbes; ++k) values[k] = Mode::template at<FloorOneLane>(a, b, Kernels::kScale * cycles[k], ym);
    }
}

template <class V>
void BasicModule<V>::restartProbeNone(int32_t, const double (&)[kRestartProbes], double (&values)[kRestartProbes]) {
    for (double& v : values) v = 0.0;
}

template <class V>
void BasicModule<V>::renderStretch(int32_t at, int32_t count, double (&pending)[kRestartAfter]) {
    (this->*innerProcess)(at, count);
    if constexpr (V::kSmoothSync) {
        for (int32_t k = 0; k < kRestartAfter && k < count; ++k) waveOut[at + k] = static_cast<float>(waveOut[at + k] + pending[k]);
        for (int32_t k = 0; k < kRestartAfter; ++k) pending[k] = k + count < kRestartAfter ? pending[k + count] : 0.0;
    }
}

template <class V>
void BasicModule<V>::bandLimitRestart(int32_t at, int32_t before, double passed, double increment,
                                      double (&pending)[kRestartAfter]) {
    // The restart breaks the waveform: from where the old phase had got to (c) to phase 0. The breaks in value,
    // slope and curvature (per sample; central differences over an eighth of a sample's advance: short for a saw,
    // which restarts on its own steep edge, and long enough that the table's interpolation does not swamp the
    // second difference) are spread over the samples about it by their residuals.
    constexpr double kSpan = 1.0 / 8.0;
    const double c = phase - increment * passed, dx = kSpan * increment;
    const double cycles[kRestartProbes] = {0.0, c, dx, c + dx, -dx, c - dx};
    double w[kRestartProbes];
    (this->*probe)(at, cycles, w);
    // The waveform's value and first two derivatives at phase 0 (side 0: w[0], w[2], w[4]) or at c (side 1: w[1],
    // w[3], w[5]), from its values at 0, dx and -dx about that phase.
    auto derivative = [&](int side, int n) {
        const double* v = w + side;
        switch (n) {
        case 0: return v[0];
        case 1: return (v[2] - v[4]) / (2.0 * kSpan);
        default: return (v[2] - 2.0 * v[0] + v[4]) / (kSpan * kSpan);
        }
    };
    double breaks[RestartResiduals::kOrders];
    for (int n = 0; n < RestartResiduals::kOrders; ++n) breaks[n] = derivative(0, n) - derivative(1, n);
    double earlier[kRestartReach], later[kRestartAfter];
    RestartResiduals::get().spread(breaks, passed, earlier, later);
    for (int32_t k = 1; k <= before && k <= kRestartReach; ++k)
        waveOut[at - k] = static_cast<float>(waveOut[at - k] + earlier[k - 1]);
    for (int k = 0; k < kRestartAfter; ++k) pending[k] += later[k];
}

template <class V>
template <SyncPhase P>
void BasicModule<V>::sync(int32_t offset, int32_t count) {
    if (count <= 0) return;
    const double scale = linearPitchScale; // read once per call
    float previous = lastSync;
    int32_t start = 0;
    double pending[kRestartAfter] = {}; // corrections to the samples from `start` on
    if constexpr (V::kSmoothSync) std::swap(pending, carriedCorrections);
    for (int32_t e = 0; e < count; ++e) {
        const float current = syncIn[offset + e];
        if (previous <= 0.0f && current > 0.0f) {
            if (e > start) renderStretch(offset + start, e - start, pending);
            if constexpr (P == SyncPhase::Zero) {
                phase = 0.0;
            } else {
                // The part of a sample since the straight line from previous to current crossed zero.
                const double passed = static_cast<double>(current) / (static_cast<double>(current) - previous);
                const float x = pitchIn[offset + e];
                const double increment = P == SyncPhase::Oct ? octaveIncrement(*rates, x) : static_cast<double>(x) * scale;
                if constexpr (V::kSmoothSync) bandLimitRestart(offset + e, e, passed, increment, pending);
                phase = static_cast<float>(increment * passed);
            }
            start = e;
        }
        previous = current;
    }
    lastSync = previous;
    if (count > start) renderStretch(offset + start, count - start, pending);
    if constexpr (V::kSmoothSync) std::swap(pending, carriedCorrections); // what reaches past the call
}

template <class V>
void BasicModule<V>::processIdle(int32_t offset, int32_t count) {
    if (count <= 0) return;
    countDownToSleep(count);
    for (int32_t i = 0; i < count; ++i) waveOut[offset + i] = 0.0f;
}

template <class V>
void BasicModule<V>::processHold(int32_t offset, int32_t count) {
    if (count <= 0) return;
    countDownToSleep(count);
    // The sample before the stretch; at offset 0, the last sample of the buffer, from the previous block (the
    // host keeps output buffers between blocks).
    const int32_t last = hostBlockSize > 0 ? hostBlockSize - 1 : 0;
    const float held = waveOut[offset > 0 ? offset - 1 : last];
    for (int32_t i = 0; i < count; ++i) waveOut[offset + i] = held;
}

template class BasicModule<ExactOscillator>;
template class BasicModule<HqOscillator>;

} // namespace vx::osc
