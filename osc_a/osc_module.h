// The additive wavetable oscillator: one or two band-limited waveforms read at a phase that advances at the
// pitch frequency, combined by the wave mode; hard sync, HOLD and an idle state that sleeps.
#pragma once

#include <cstdint>

#include "osc_tables.h"
#include "se_module_base.h"
#include "wave_render.h"

namespace vx::osc {

enum Pin : int32_t {
    kPitch, kMod, kSync, kWaveOut, kWaveformA, kWaveformB, kHarmonicsA, kHarmonicsB, kWaveMode, kFreqLimit,
    kLimitFreq, kPitchMode, kPitchModAccuracy, kSyncAccuracy, kHold, kActive, kPinCount
};

struct ModuleInspector; // tests look at the fields through it

class Module : public SEModule_base {
public:
    using SEModule_base::SEModule_base;
    using Routine = void (Module::*)(int32_t, int32_t);

    void onPinStateChange(SEPin& pin) override;
    void onOpen() override;
    bool describePin(int32_t index, SEPinProperties& properties) override;

    // Rendering routines: wave mode by variant (Block: one increment per call; Lin: per sample under Khz/Hz;
    // Oct: per sample under Oct).
    void renderSingleBlock(int32_t o, int32_t n);
    void renderSingleLin(int32_t o, int32_t n);
    void renderSingleOct(int32_t o, int32_t n);
    void renderDualPlusBlock(int32_t o, int32_t n);
    void renderDualPlusLin(int32_t o, int32_t n);
    void renderDualPlusOct(int32_t o, int32_t n);
    void renderDualMinusBlock(int32_t o, int32_t n);
    void renderDualMinusLin(int32_t o, int32_t n);
    void renderDualMinusOct(int32_t o, int32_t n);
    void renderDualWidthPlusBlock(int32_t o, int32_t n);
    void renderDualWidthPlusLin(int32_t o, int32_t n);
    void renderDualWidthPlusOct(int32_t o, int32_t n);
    void renderDualWidthMinusBlock(int32_t o, int32_t n);
    void renderDualWidthMinusLin(int32_t o, int32_t n);
    void renderDualWidthMinusOct(int32_t o, int32_t n);
    void renderPhaseDistBlock(int32_t o, int32_t n);
    void renderPhaseDistLin(int32_t o, int32_t n);
    void renderPhaseDistOct(int32_t o, int32_t n);
    void renderPhaseDistExt(int32_t o, int32_t n);

    // Sync wrappers around innerProcess, and the two constant routines.
    void processSyncLow(int32_t o, int32_t n);
    void processSyncOct(int32_t o, int32_t n);
    void processSyncLin(int32_t o, int32_t n);
    void processIdle(int32_t o, int32_t n);
    void processHold(int32_t o, int32_t n);

private:
    friend struct ModuleInspector;
    enum class SyncPhase { Zero, Oct, Lin };

    template <class Mode, class Step>
    void render(int32_t offset, int32_t count);
    template <SyncPhase P>
    void sync(int32_t offset, int32_t count);
    int32_t harmonicCount(float p0) const;
    void pitchUpdate(float v);
    void selectRoutine();
    // Hold or idle: a constant output, reported static, asking to sleep after one block.
    void enterConstant(Routine routine);
    void reportOutput(int32_t state) { setOutputState(outputPin, SampleClock(), state); }
    void countDownToSleep(int32_t count);
    static bool requestTable(void* module, const char* name, float** pointer, int32_t floats);

    const float* tableA{};
    const float* tableB{};
    float* pitchIn{};
    float* syncIn{};
    float* waveOut{};
    float* modIn{};
    float* freqLimitIn{};
    float modValue{};
    float lastSync{};
    float freqLimitHz{};
    double phase{};
    double phaseIncrement{};
    float linearPitchScale{};
    int32_t pitchStreaming{};
    int32_t syncStreaming{};
    int32_t modStreaming{};
    uint32_t harmonicsA{};
    uint32_t harmonicsB{};
    int32_t hostBlockSize{};
    int32_t sleepCountdown{};
    Routine innerProcess{};
    SEPin* outputPin{};
    int16_t waveformA{};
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

} // namespace vx::osc
