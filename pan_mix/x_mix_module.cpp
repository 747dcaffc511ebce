/*
 * Mixes two signals by a law or writes silence, using a routine chosen in notifications.
 * onPinStateChange settles the routine, the output state and the sleep countdown together; mixBody
 * relies on the mixPerSample and sleepArmed it leaves. onOpen must fetch the output pin before the
 * first state report.
 */
#include "x_mix_module.h"

#include "x_mix_pins.h"

namespace vx::xmix {

bool Module::describePin(int32_t index, SEPinProperties& properties) {
    // Addresses go by Pin index, so the output sits fourth, between the mix and the list fields.
    void* const fields[kPinCount] = {&signalA, &signalB, &mixBuffer, &outBuffer, &mixMode, &active};
    return shell::describeFromTable(kPins, fields, index, properties);
}

void Module::onOpen() {
    SEModule_base::onOpen();
    shell::activeIsa(); // chosen here, not first in a notification on the audio thread
    outputPin = getPin(kOut);
}

void Module::installModeRoutine() {
    // One routine per item of "Mix Mode", in list order, per instruction set.
    using Law = laws::Law;
    // The column is the "Mix Mode" value itself, so mixOff must stay at kModeOff, the last one.
    static constexpr void (Module::*kRoutines[shell::kIsaCount][kModeOff + 1])(int32_t, int32_t) = {
        {&Module::mix<Law::Balanced>, &Module::mix<Law::Analogue>, &Module::mix<Law::Peak1>, &Module::mix<Law::Peak2>,
         &Module::mix<Law::Peak3>, &Module::mixOff},
        {&Module::mixWide<Law::Balanced>, &Module::mixWide<Law::Analogue>, &Module::mixWide<Law::Peak1>,
         &Module::mixWide<Law::Peak2>, &Module::mixWide<Law::Peak3>, &Module::mixOff},
        {&Module::mixWidest<Law::Balanced>, &Module::mixWidest<Law::Analogue>, &Module::mixWidest<Law::Peak1>,
         &Module::mixWidest<Law::Peak2>, &Module::mixWidest<Law::Peak3>, &Module::mixOff},
    };
    if (mixMode >= 0 && mixMode <= kModeOff) selectProcess(kRoutines[shell::activeIsaIndex()][mixMode]); // else not a list value: keep it
}

void Module::onPinStateChange(SEPin& pin) {
    const int32_t streaming = pin.isStreaming() ? 1 : 0;
    switch (pin.getPinIndex()) {
    case kSignalA: aStreaming = streaming; break;
    case kSignalB: bStreaming = streaming; break;
    case kMix: mixStreaming = streaming; break;
    case kMixMode: installModeRoutine(); break;
    case kActive:
        // Switching off replaced the law's routine with mixOff, so switching on has to install it
        // again from the current mixMode.
        if (active != 0) installModeRoutine();
        break;
    default: break;
    }

    int32_t state;
    // Tested after the switch on purpose: a mode changed while inactive installs its law above,
    // and this puts mixOff back.
    if (active == 0 || mixMode == kModeOff) {
        selectProcess(&Module::mixOff);
        state = VX_OUTPUT_STATIC;
    } else {
        mixPerSample = mixStreaming;
        // Any one streaming input makes the output stream, even at a gain of 0.
        state = (aStreaming + bStreaming + mixStreaming != 0) ? VX_OUTPUT_STREAMING : VX_OUTPUT_STATIC;
    }
    setOutputState(outputPin, SampleClock(), state);
    sleepArmed = state == VX_OUTPUT_STATIC ? 1 : 0;
    restartSleepCountdown();
}

template <laws::Law L>
void Module::mixBody(int32_t offset, int32_t count) {
    if (sleepArmed != 0) countDownToSleep(count);
    const float* a = signalA + offset;
    const float* b = signalB + offset;
    float* out = outBuffer + offset;
    if (mixPerSample != 0) {
        const float* m = mixBuffer + offset;
        for (int32_t i = 0; i < count; ++i) {
            const laws::Gains g = laws::gains<L>(m[i]);
            // The sum is formed in double and rounded once. Peak1 at m = 0.25 has gains (0.5, 1),
            // so a = 0.4 and b = 0.2 give 0.4.
            out[i] = static_cast<float>(g.a * a[i] + g.b * b[i]);
        }
    } else {
        // Only the mix is held for the call; both signals may still change with every sample.
        const laws::Gains g = laws::gains<L>(mixBuffer[offset]);
        for (int32_t i = 0; i < count; ++i) out[i] = static_cast<float>(g.a * a[i] + g.b * b[i]);
    }
}

void Module::mixOff(int32_t offset, int32_t count) {
    float* out = outBuffer + offset;
    for (int32_t i = 0; i < count; ++i) out[i] = 0.0f;
    // No sleepArmed test is needed, since the off state is reported as static.
    countDownToSleep(count);
}

} // namespace vx::xmix
