// A gain: Audio In times Gain (1.0 = 10 V is unity), or times its square, chosen by the list pin Curve.
// Everything a module needs is here: its pins as a table, its routines, its output state and its sleep.
#include <cstdint>
#include <new>

#include "module_entry.h"
#include "pin_table.h"
#include "se_module_base.h"

namespace {

enum Pin : int32_t { kIn, kGain, kOut, kCurve, kPinCount };

class Gain : public SEModule_base {
public:
    using SEModule_base::SEModule_base;

    bool describePin(int32_t index, SEPinProperties& properties) override {
        static const vx::shell::PinSpec pins[kPinCount] = {
            {"Audio In", DR_IN, DT_FSAMPLE, "0", nullptr, 0},
            {"Gain", DR_IN, DT_FSAMPLE, "10.0", "10,0,10,0", 0},
            {"Audio Out", DR_OUT, DT_FSAMPLE, nullptr, nullptr, 0},
            {"Curve", DR_IN, DT_LIST, "0", "Linear,Squared", 0},
        };
        void* const fields[kPinCount] = {&in_, &gain_, &out_, &curve_};
        return vx::shell::describeFromTable(pins, fields, index, properties);
    }

    void onOpen() override {
        SEModule_base::onOpen(); // the kit's open first: it creates the pins
        outPin_ = getPin(kOut);
        selectProcess(&Gain::linear);
    }

    // Every input is told once after open and again at each change: pick the routine for the settings now, say
    // whether the output moves, and let a constant output sleep after one block.
    void onPinStateChange(SEPin& pin) override {
        if (pin.getPinIndex() == kIn) inStreams_ = pin.isStreaming();
        if (pin.getPinIndex() == kGain) gainStreams_ = pin.isStreaming();
        if (curve_ == 1)
            selectProcess(&Gain::squared);
        else
            selectProcess(&Gain::linear);
        const bool moving = inStreams_ || gainStreams_;
        setOutputState(outPin_, SampleClock(), moving ? VX_OUTPUT_STREAMING : VX_OUTPUT_STATIC);
        sleepWhenDone_ = !moving;
        restartSleepCountdown();
    }

    void linear(int32_t offset, int32_t count) { run<false>(offset, count); }
    void squared(int32_t offset, int32_t count) { run<true>(offset, count); }

private:
    template <bool Squared>
    void run(int32_t offset, int32_t count) {
        for (int32_t i = offset; i < offset + count; ++i) {
            const double g = gain_[i];
            out_[i] = static_cast<float>(in_[i] * (Squared ? g * g : g));
        }
        if (sleepWhenDone_) countDownToSleep(count);
    }

    float* in_ = nullptr;   // bound buffers
    float* gain_ = nullptr;
    float* out_ = nullptr;
    int16_t curve_ = 0;     // bound list field: the item value of Curve
    SEPin* outPin_ = nullptr;
    bool inStreams_ = false, gainStreams_ = false;
    bool sleepWhenDone_ = false; // the output is constant: the routine counts down to sleep
};

} // namespace

// What the kit's entry points (getModuleProperties, makeModule) give a host.
namespace vx::shell {
const ModuleTexts kModuleTexts = {"Example_Gain", "Example_Gain_0001",
                                  "Gain\nAudio In times Gain (10 V = unity), linear or squared.\n"};
SEModule_base* newModule(const VxHostServices* hostCallback, void* hostHandle) {
    return new (std::nothrow) Gain(hostCallback, hostHandle);
}
} // namespace vx::shell
