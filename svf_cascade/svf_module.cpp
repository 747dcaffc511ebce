#include "svf_module.h"

#include <cmath>
#include <iterator>

#include "svf_pins.h"

namespace vx::svf {

bool Module::describePin(int32_t index, SEPinProperties& properties) {
    void* const fields[kPinCount] = {&inputBuffer, &cutoffBuffer, &resBuffer, &outputBuffer,
                                     &filterChoice, &cascade,     &active,    &resBalancing};
    return shell::describeFromTable(kPins, fields, index, properties);
}

void Module::clearStages() {
    for (StageState& stage : stageState) stage = StageState{0.0f, 0.0f};
}

void Module::onOpen() {
    SEModule_base::onOpen();
    hostBlockSize = blockSize();
    clearStages();
    outputPin = getPin(kOut);
    selectProcess(&Module::processLpf);
}

void Module::onReset(int32_t) { clearStages(); }

void Module::installChoice() {
    // One routine per item of "Filter Choice", in list order.
    static constexpr void (Module::*kRoutines[])(int32_t, int32_t) = {
        &Module::processLpf,   &Module::processHpf,   &Module::processBpf,    &Module::processNotch,
        &Module::processPeakA, &Module::processPeakB, &Module::processBypass, &Module::processOff,
    };
    static_assert(std::size(kRoutines) == kChoiceOff + 1);
    if (filterChoice < 0 || filterChoice > kChoiceOff) return; // not a list value: keep the installed routine
    selectProcess(kRoutines[filterChoice]);
    if (filterChoice == kChoiceOff) setOutputState(outputPin, SampleClock(), VX_OUTPUT_STATIC);
}

void Module::onPinStateChange(SEPin& pin) {
    const int32_t streaming = pin.isStreaming() ? 1 : 0;
    switch (pin.getPinIndex()) {
    case kAudioIn: inputStreaming = streaming; break;
    case kCutoff: cutoffStreaming = streaming; break;
    case kResonance: resStreaming = streaming; break;
    case kCascade:
    case kResBalancing:
        // Auto balancing: (11 - stages) / 10, so that the peak of a resonant cascade stays in bounds.
        resBalance = resBalancing == 0 ? 1.0f : static_cast<float>((10 - cascade) * 0.1);
        break;
    case kActive:
        if (active != 0) {
            clearStages();
        } else {
            selectProcess(&Module::processOff);
            setOutputState(outputPin, SampleClock(), VX_OUTPUT_STATIC);
        }
        break;
    default: break;
    }
    cutoffPerSample = cutoffStreaming;
    if (active != 0) {
        if (filterChoice != kChoiceOff) setOutputState(outputPin, SampleClock(), VX_OUTPUT_STREAMING);
        installChoice();
    }
    settleCheck = inputStreaming + cutoffStreaming + resStreaming == 0 ? 1 : 0;
    restartSleepCountdown();
}

template <Response R>
void Module::filter(int32_t offset, int32_t count) {
    const float d = 1.0f - resBuffer[offset] * resBalance;
    // The list delivers 0..7; a host writing anything else into the field still gets one to eight stages.
    const int stages = cascade < 0 ? 1 : cascade >= kMaxStages ? kMaxStages : cascade + 1;
    const float* in = inputBuffer + offset;
    float* out = outputBuffer + offset;
    if (cutoffPerSample != 0)
        runCascade<R, true>(stageState, stages, in, out, count, cutoffBuffer + offset, d);
    else
        runCascade<R, false>(stageState, stages, in, out, count, cutoffBuffer + offset, d);
    // One non-finite value (a NaN input, a blow-up beyond the stable band) would stay in the stages' memory for
    // good. The call's samples stay as computed; every stage starts again from rest with the next call.
    bool finite = true;
    for (const StageState& stage : stageState) finite = finite && std::isfinite(stage.band) && std::isfinite(stage.low);
    if (!finite) clearStages();

    if (settleCheck == 0 || offset != 0) return;
    const float first = outputBuffer[0];
    for (int32_t j = 0; j < hostBlockSize; ++j)
        if (std::fabs(outputBuffer[j] - first) > kSettleThreshold) return; // a NaN difference is not "greater"
    selectProcess(&Module::processHold);
    setOutputState(outputPin, SampleClockAfter(count), VX_OUTPUT_STATIC);
}

void Module::processBypass(int32_t offset, int32_t count) {
    for (int32_t i = 0; i < count; ++i) outputBuffer[offset + i] = inputBuffer[offset + i];
}

void Module::processOff(int32_t offset, int32_t count) {
    countDownToSleep(count);
    for (int32_t i = 0; i < count; ++i) outputBuffer[offset + i] = 0.0f;
}

void Module::processHold(int32_t offset, int32_t count) {
    countDownToSleep(count);
    if (count <= 0) return;
    const float held = outputBuffer[offset];
    for (int32_t i = 0; i < count; ++i) outputBuffer[offset + i] = held;
}

} // namespace vx::svf
