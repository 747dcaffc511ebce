/*
 * Splits one signal between two outputs, with the decisions made in notifications and the
 * arithmetic in render routines. onPinStateChange notes which inputs stream, installs a routine
 * when a mode changes and reports the outputs' state; panBody then reads panVolPerSample and
 * sleepArmed as it left them. onOpen has to come before those reports, since it fetches the output
 * pins they name.
 */
#include "panner_module.h"

#include <cmath>

#include "panner_pins.h"

namespace vx::panner {

// The addresses follow the Pin enum, not the order of the members: index 2 is panBuffer. A missing
// entry would become a null address, and void* hides a swapped one from the compiler.
bool Module::describePin(int32_t index, SEPinProperties& properties) {
    void* const fields[kPinCount] = {&audioIn, &volumeBuffer, &panBuffer, &leftOut, &rightOut, &panMode, &volumeMode};
    return shell::describeFromTable(kPins, fields, index, properties);
}

void Module::onOpen() {
    SEModule_base::onOpen();
    shell::activeIsa(); // chosen here, not first in a notification on the audio thread
    leftPin = getPin(kLeft);
    rightPin = getPin(kRight);
}

void Module::installRoutine() {
    // By instruction set, "Pan_Mode" item, then Linear (0) or any other volume mode (the square).
    using Law = laws::Law;
    // Rows must keep the order of Isa and of the "Pan_Mode" items. Taking the addresses here also
    // instantiates every routine, so panBody can stay in this file.
    static constexpr void (Module::*kRoutines[shell::kIsaCount][5][2])(int32_t, int32_t) = {
        {{&Module::pan<Law::Balanced, false>, &Module::pan<Law::Balanced, true>},
         {&Module::pan<Law::Analogue, false>, &Module::pan<Law::Analogue, true>},
         {&Module::pan<Law::Peak1, false>, &Module::pan<Law::Peak1, true>},
         {&Module::pan<Law::Peak2, false>, &Module::pan<Law::Peak2, true>},
         {&Module::pan<Law::Peak3, false>, &Module::pan<Law::Peak3, true>}},
        {{&Module::panWide<Law::Balanced, false>, &Module::panWide<Law::Balanced, true>},
         {&Module::panWide<Law::Analogue, false>, &Module::panWide<Law::Analogue, true>},
         {&Module::panWide<Law::Peak1, false>, &Module::panWide<Law::Peak1, true>},
         {&Module::panWide<Law::Peak2, false>, &Module::panWide<Law::Peak2, true>},
         {&Module::panWide<Law::Peak3, false>, &Module::panWide<Law::Peak3, true>}},
        {{&Module::panWidest<Law::Balanced, false>, &Module::panWidest<Law::Balanced, true>},
         {&Module::panWidest<Law::Analogue, false>, &Module::panWidest<Law::Analogue, true>},
         {&Module::panWidest<Law::Peak1, false>, &Module::panWidest<Law::Peak1, true>},
         {&Module::panWidest<Law::Peak2, false>, &Module::panWidest<Law::Peak2, true>},
         {&Module::panWidest<Law::Peak3, false>, &Module::panWidest<Law::Peak3, true>}},
    };
    const int isa = shell::activeIsaIndex();
    // The range test guards the table index. With AVX2, panMode 3 and volumeMode 1 the entry is
    // [1][3][1], panWide for Peak2 with squared volume.
    if (panMode >= 0 && panMode < 5) selectProcess(kRoutines[isa][panMode][volumeMode == 0 ? 0 : 1]); // else keep it
}

void Module::onPinStateChange(SEPin& pin) {
    const bool streaming = pin.isStreaming();
    switch (pin.getPinIndex()) {
    case kAudioIn:
        // A streaming input counts as 1, so the other factor alone decides silence: streaming
        // audio with a static volume of 0 gives 0.
        audioValue = streaming ? 1.0f : pinValue(pin);
        audioStreaming = streaming ? 1 : 0;
        break;
    case kVolume:
        volumeValue = streaming ? 1.0f : pinValue(pin);
        volumeStreaming = streaming ? 1 : 0;
        break;
    case kPan: panStreaming = streaming ? 1 : 0; break;
    case kPanMode:
    case kVolumeMode: installRoutine(); break;
    default: break;
    }
    // Ranges from 0 to 2; one streaming control is enough to make panBody read both per sample.
    panVolPerSample = panStreaming + volumeStreaming;

    // A silent module is static even while its pan moves. The product is formed in double so that two tiny
    // non-zero values do not count as silence.
    const double loudness = static_cast<double>(audioValue) * volumeValue;
    int32_t state = VX_OUTPUT_STATIC;
    // NaN compares unequal to 0, so it needs its own test to be reported static.
    if (loudness != 0.0 && !std::isnan(loudness) && audioStreaming + panVolPerSample != 0) state = VX_OUTPUT_STREAMING;
    setOutputState(leftPin, SampleClock(), state);
    setOutputState(rightPin, SampleClock(), state);
    sleepArmed = state == VX_OUTPUT_STATIC ? 1 : 0;
    restartSleepCountdown();
}

template <laws::Law L, bool SquaredVolume>
void Module::panBody(int32_t offset, int32_t count) {
    if (sleepArmed != 0) countDownToSleep(count);
    const float* in = audioIn + offset;
    float* left = leftOut + offset;
    float* right = rightOut + offset;
    if (panVolPerSample != 0) {
        const float* volume = volumeBuffer + offset;
        const float* panning = panBuffer + offset;
        for (int32_t i = 0; i < count; ++i) {
            const double x = in[i];
            const double v = volume[i];
            // Each input is a float, so v * v and x * v are exact in double; only later steps
            // round.
            const double s = SquaredVolume ? (v * v) * x : x * v;
            // Balanced needs one gain product: with pan 0.25 and s = 0.8, cs is 0.6 for the right
            // and the remaining 0.2 goes left.
            if constexpr (L == laws::Law::Balanced) {
                const double cs = (static_cast<double>(panning[i]) + 0.5) * s;
                right[i] = static_cast<float>(cs);
                left[i] = static_cast<float>(s - cs);
            } else {
                const laws::Gains g = laws::gains<L>(panning[i]);
                left[i] = static_cast<float>(g.a * s);
                right[i] = static_cast<float>(g.b * s);
            }
        }
    } else {
        // Neither control streams here, so the call's first sample stands for all. Volume 0.5
        // squared is 0.25, and Balanced at pan 0 makes both factors 0.125.
        const double v = volumeBuffer[offset];
        const double w = SquaredVolume ? v * v : v;
        const laws::Gains g = laws::gains<L>(panBuffer[offset]);
        const double hL = g.a * w;
        const double hR = g.b * w;
        for (int32_t i = 0; i < count; ++i) {
            const double x = in[i];
            left[i] = static_cast<float>(x * hL);
            right[i] = static_cast<float>(x * hR);
        }
    }
}

} // namespace vx::panner
