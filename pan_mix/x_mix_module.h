// The cross-mixer: two sample streams into one under one of five mix laws, or off.
#pragma once

#include <cstdint>

#include "law_curves.h"
#include "isa.h"
#include "se_module_base.h"

namespace vx::xmix {

enum Pin : int32_t { kSignalA, kSignalB, kMix, kOut, kMixMode, kActive, kPinCount };
inline constexpr int16_t kModeOff = 5;

class Module : public SEModule_base {
public:
    using SEModule_base::SEModule_base;

    void onPinStateChange(SEPin& pin) override;
    void onOpen() override;
    bool describePin(int32_t index, SEPinProperties& properties) override;

    // One routine per mix law and instruction set (shell/isa.h): mix is the baseline build, mixWide the AVX2 one
    // and mixWidest the AVX-512 one, of the one body mixBody.
    template <laws::Law L>
    void mix(int32_t offset, int32_t count) { mixBody<L>(offset, count); }
    template <laws::Law L>
    VX_TARGET_AVX2 void mixWide(int32_t offset, int32_t count) { mixBody<L>(offset, count); }
    template <laws::Law L>
    VX_TARGET_AVX512 void mixWidest(int32_t offset, int32_t count) { mixBody<L>(offset, count); }
    void mixOff(int32_t offset, int32_t count);

private:
    template <laws::Law L>
    __attribute__((always_inline)) inline void mixBody(int32_t offset, int32_t count);
    void installModeRoutine();

    float* signalA{};       // bound buffers of the pins of the same names
    float* signalB{};
    float* outBuffer{};
    float* mixBuffer{};     // "Mix +/-5"
    SEPin* outputPin{};     // "Out", for its state reports
    int32_t sleepArmed{};   // 1 while the output is static: routines count down to sleep
    int32_t mixStreaming{}; // 1 while each input streams, as last notified
    int32_t aStreaming{};
    int32_t bStreaming{};
    int32_t mixPerSample{}; // 1: gains from every control sample; 0: once per call from its first sample
    int16_t mixMode{};      // bound list fields: "Mix Mode" and "Active" item values
    int16_t active{};
};

} // namespace vx::xmix
