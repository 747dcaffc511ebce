#include "osc_module.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <string>

#include "pin_table.h"

namespace vx::osc {

namespace {

// "1,2,...,256", with five tabs before each of 10, 20, ..., 250 and after the final 256.
const char* harmonicsList() {
    static const std::string list = [] {
        std::string text;
        for (int n = 1; n <= kMaxHarmonics; ++n) {
            if (n > 1) text += ',';
            if (n % 10 == 0 && n <= 250) text += "\t\t\t\t\t";
            text += std::to_string(n);
        }
        return text + "\t\t\t\t\t";
    }();
    return list.c_str();
}

constexpr const char* kWaveformList = "Sine,Saw,Ramp,Soft Ramp,Peak Ramp,Square,Triangle,Peak,Octava,Cluster1,Cluster2";
constexpr const char* kWaveModes = "Single,Dual+,Dual-,Dual Width+,Dual Width-,PhaseDist A,PhaseDist Ext=7";

enum Variant { kBlock, kLin, kOct };

// Rendering routine by wave mode (0..5, 7) and variant.
Module::Routine renderingRoutine(int16_t waveMode, Variant variant) {
    static constexpr Module::Routine kTable[6][3] = {
        {&Module::renderSingleBlock, &Module::renderSingleLin, &Module::renderSingleOct},
        {&Module::renderDualPlusBlock, &Module::renderDualPlusLin, &Module::renderDualPlusOct},
        {&Module::renderDualMinusBlock, &Module::renderDualMinusLin, &Module::renderDualMinusOct},
        {&Module::renderDualWidthPlusBlock, &Module::renderDualWidthPlusLin, &Module::renderDualWidthPlusOct},
        {&Module::renderDualWidthMinusBlock, &Module::renderDualWidthMinusLin, &Module::renderDualWidthMinusOct},
        {&Module::renderPhaseDistBlock, &Module::renderPhaseDistLin, &Module::renderPhaseDistOct},
    };
    if (waveMode == 7) return &Module::renderPhaseDistExt;
    if (waveMode < 0 || waveMode > 5) return nullptr;
    return kTable[waveMode][variant];
}

} // namespace

bool Module::describePin(int32_t index, SEPinProperties& properties) {
    const shell::PinSpec pins[kPinCount] = {
        {"Pitch", DR_IN, DT_FSAMPLE, "5.000", nullptr, 0},
        {"Phase/Width/Depth +/-10", DR_IN, DT_FSAMPLE, "0.0", nullptr, 0},
        {"Sync", DR_IN, DT_FSAMPLE, "0.0", nullptr, 0},
        {"Wave.Out", DR_OUT, DT_FSAMPLE, nullptr, nullptr, 0},
        {"Waveform A", DR_IN, DT_LIST, "0", kWaveformList, 0},
        {"Waveform B", DR_IN, DT_LIST, "0", kWaveformList, 0},
        {"Harmonics A", DR_IN, DT_LIST, "255", harmonicsList(), 0},
        {"Harmonics B", DR_IN, DT_LIST, "255", harmonicsList(), 0},
        {"Wave Mode", DR_IN, DT_LIST, "0", kWaveModes, 0},
        {"Freq Limit (Hz)", DR_IN, DT_FSAMPLE, "20000", "22050,100,22050,100", 0},
        {"Limit Freq?", DR_IN, DT_LIST, "1", "OFF,ON", 0},
        {"Pitch Mode", DR_IN, DT_LIST, "0", "Oct,Khz,Hz", 0},
        {"PitchMod Accuracy", DR_IN, DT_LIST, "1", "Low,High", 0},
        {"Sync Accuracy", DR_IN, DT_LIST, "1", "Low,High", 0},
        {"HOLD: On/Off", DR_IN, DT_LIST, "0", "OFF,ON", 0},
        {"Active", DR_IN, DT_LIST, "0", "OFF,ON", 0},
    };
    void* const fields[kPinCount] = {&pitchIn,    &modIn,     &syncIn,         &waveOut,         &waveformA,
                                     &waveformB,  &harmonicsAIndex, &harmonicsBIndex, &waveMode,  &freqLimitIn,
                                     &limitFreq,  &pitchMode, &pitchModAccuracy, &syncAccuracy, &hold,
                                     &active};
    return shell::describeFromTable(pins, fields, index, properties);
}

bool Module::requestTable(void* module, const char* name, float** pointer, int32_t floats) {
    return static_cast<Module*>(module)->allocateSharedTable(name, pointer, floats, -1.0f);
}

void Module::onOpen() {
    SEModule_base::onOpen();
    openRoundingMode = std::fegetround();
    hostBlockSize = blockSize();
    outputPin = getPin(kWaveOut);
    rates = &openTables(sampleRate(), &Module::requestTable, this);
    tableA = tableB = gTables.sineTable;
    lastSync = -1.0f;
    phase = 0.0;
    linearPitchScale = 0.0f;
    // A sync wrapper may be installed before any wave mode was seen; it must never call an unset routine.
    innerProcess = &Module::renderSingleBlock;
}

void Module::pitchUpdate(float v) {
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

void Module::onPinStateChange(SEPin& pin) {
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
            enterConstant(&Module::processHold);
        break;
    case kActive:
        if (active != 0)
            reportOutput(VX_OUTPUT_STREAMING);
        else
            enterConstant(&Module::processIdle);
        break;
    default: break;
    }
    selectRoutine();
}

void Module::enterConstant(Routine routine) {
    selectProcess(routine);
    restartSleepCountdown();
    reportOutput(VX_OUTPUT_STATIC);
}

void Module::selectRoutine() {
    if (hold != 0 || active == 0) return;
    const Variant variant = (pitchModAccuracy == 0 || pitchStreaming == 0) ? kBlock : pitchMode == 0 ? kOct : kLin;
    const Routine chosen = renderingRoutine(waveMode, variant);
    if (syncStreaming == 0) {
        if (chosen) selectProcess(chosen);
        return;
    }
    if (chosen) innerProcess = chosen;
    // Low restarts at zero; High at the fraction of a sample since the crossing, at the Oct or the linear pitch.
    static constexpr Routine kSyncWrappers[3] = {&Module::processSyncLow, &Module::processSyncOct,
                                                 &Module::processSyncLin};
    selectProcess(kSyncWrappers[syncAccuracy == 0 ? 0 : pitchMode == 0 ? 1 : 2]);
}

int32_t Module::harmonicCount(float p0) {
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

int32_t Module::computeHarmonicCount(float p0) const {
    if (limitFreq == 0) return kMaxHarmonics;
    const double hz = pitchMode == 0 ? pitchToHz(p0) : pitchMode == 1 ? 10000.0 * p0 : 10.0 * p0;
    double quotient = freqLimitHz;
    int32_t q;
    {
        RoundingScope truncation(FE_TOWARDZERO, openRoundingMode);
        pinInMode(quotient);
        quotient /= hz;
        q = convertInCurrentMode(quotient); // beyond the 32-bit range (or infinite, or NaN): INT32_MIN
        pinInMode(q);
    }
    if (q == 0) return 1; // the fundamental always sounds
    if (q < 0 || q >= kMaxHarmonics) return kMaxHarmonics;
    return q;
}

template <class Mode, class Step>
void Module::render(int32_t offset, int32_t count) {
    if (count <= 0) return;
    const float p0 = pitchIn[offset];
    double increment = phaseIncrement;
    if constexpr (Step::kBlock) {
        if (pitchStreaming != 0)
            increment = pitchMode == 0 ? octaveIncrement(*rates, p0) : static_cast<double>(p0) * linearPitchScale;
    }
    const int32_t harmonics = harmonicCount(p0);
    RenderSetup setup{tableFor(tableA, harmonics, harmonicsA),
                      Mode::kUsesB ? tableFor(tableB, harmonics, harmonicsB) : nullptr,
                      pitchIn + offset,
                      modStreaming != 0 ? modIn + offset : nullptr,
                      waveOut + offset,
                      count,
                      modValue,
                      512.0 * increment,
                      linearPitchScale,
                      rates};
    double y = 512.0 * phase;
    double wrapped;
    {
        RoundingScope floorMode(FE_DOWNWARD, openRoundingMode);
        pinInMode(y);
        const double phi = renderLoop<Mode, Step>(setup, y) / 512.0;
        wrapped = phi - std::floor(phi);
        pinInMode(wrapped);
    }
    // Between calls the phase lies in [0, 1); a phase that ran off to infinity or NaN starts again at 0.
    phase = (wrapped >= 0.0 && wrapped < 1.0) ? wrapped : 0.0;
}

void Module::renderPhaseDistExt(int32_t offset, int32_t count) {
    if (count <= 0) return;
    const float* table = tableFor(tableA, kMaxHarmonics, harmonicsA);
    const float* mod = modIn + offset;
    float* out = waveOut + offset;
    // The positions come from the input stream, read after the mode is switched: nothing can be computed early.
    RoundingScope floorMode(FE_DOWNWARD, openRoundingMode);
    renderAtInputPhase(table, mod, out, count);
}

template <Module::SyncPhase P>
void Module::sync(int32_t offset, int32_t count) {
    if (count <= 0) return;
    const double scale = linearPitchScale; // read once per call
    float previous = lastSync;
    int32_t start = 0;
    for (int32_t e = 0; e < count; ++e) {
        const float current = syncIn[offset + e];
        if (previous <= 0.0f && current > 0.0f) {
            if (e > start) (this->*innerProcess)(offset + start, e - start);
            if constexpr (P == SyncPhase::Zero) {
                phase = 0.0;
            } else {
                // The part of a sample since the straight line from previous to current crossed zero.
                const double passed = static_cast<double>(current) / (static_cast<double>(current) - previous);
                const float x = pitchIn[offset + e];
                const double increment = P == SyncPhase::Oct ? octaveIncrement(*rates, x) : static_cast<double>(x) * scale;
                phase = static_cast<float>(increment * passed);
            }
            start = e;
        }
        previous = current;
    }
    lastSync = previous;
    if (count > start) (this->*innerProcess)(offset + start, count - start);
}

// The routines, one per combination of wave mode and phase step, and the three sync wrappers.
void Module::renderSingleBlock(int32_t o, int32_t n) { render<Single, BlockStep>(o, n); }
void Module::renderSingleLin(int32_t o, int32_t n) { render<Single, LinStep>(o, n); }
void Module::renderSingleOct(int32_t o, int32_t n) { render<Single, OctStep>(o, n); }
void Module::renderDualPlusBlock(int32_t o, int32_t n) { render<Dual<+1>, BlockStep>(o, n); }
void Module::renderDualPlusLin(int32_t o, int32_t n) { render<Dual<+1>, LinStep>(o, n); }
void Module::renderDualPlusOct(int32_t o, int32_t n) { render<Dual<+1>, OctStep>(o, n); }
void Module::renderDualMinusBlock(int32_t o, int32_t n) { render<Dual<-1>, BlockStep>(o, n); }
void Module::renderDualMinusLin(int32_t o, int32_t n) { render<Dual<-1>, LinStep>(o, n); }
void Module::renderDualMinusOct(int32_t o, int32_t n) { render<Dual<-1>, OctStep>(o, n); }
void Module::renderDualWidthPlusBlock(int32_t o, int32_t n) { render<DualWidth<+1>, BlockStep>(o, n); }
void Module::renderDualWidthPlusLin(int32_t o, int32_t n) { render<DualWidth<+1>, LinStep>(o, n); }
void Module::renderDualWidthPlusOct(int32_t o, int32_t n) { render<DualWidth<+1>, OctStep>(o, n); }
void Module::renderDualWidthMinusBlock(int32_t o, int32_t n) { render<DualWidth<-1>, BlockStep>(o, n); }
void Module::renderDualWidthMinusLin(int32_t o, int32_t n) { render<DualWidth<-1>, LinStep>(o, n); }
void Module::renderDualWidthMinusOct(int32_t o, int32_t n) { render<DualWidth<-1>, OctStep>(o, n); }
void Module::renderPhaseDistBlock(int32_t o, int32_t n) { render<PhaseDist, BlockStep>(o, n); }
void Module::renderPhaseDistLin(int32_t o, int32_t n) { render<PhaseDist, LinStep>(o, n); }
void Module::renderPhaseDistOct(int32_t o, int32_t n) { render<PhaseDist, OctStep>(o, n); }
void Module::processSyncLow(int32_t o, int32_t n) { sync<SyncPhase::Zero>(o, n); }
void Module::processSyncOct(int32_t o, int32_t n) { sync<SyncPhase::Oct>(o, n); }
void Module::processSyncLin(int32_t o, int32_t n) { sync<SyncPhase::Lin>(o, n); }

void Module::processIdle(int32_t offset, int32_t count) {
    if (count <= 0) return;
    countDownToSleep(count);
    for (int32_t i = 0; i < count; ++i) waveOut[offset + i] = 0.0f;
}

void Module::processHold(int32_t offset, int32_t count) {
    if (count <= 0) return;
    countDownToSleep(count);
    // The sample before the stretch; at offset 0, the last sample of the buffer, from the previous block (the
    // host keeps output buffers between blocks).
    const int32_t last = hostBlockSize > 0 ? hostBlockSize - 1 : 0;
    const float held = waveOut[offset > 0 ? offset - 1 : last];
    for (int32_t i = 0; i < count; ++i) waveOut[offset + i] = held;
}

} // namespace vx::osc
