// The panner: one signal scaled by a volume and split between left and right under one of five pan laws.
#pragma once

#include <cstdint>

#include "law_curves.h"
#include "isa.h"
#include "se_module_base.h"

namespace vx::panner {

enum Pin : int32_t { kAudioIn, kVolume, kPan, kLeft, kRight, kPanMode, kVolumeMode, kPinCount };

class Module : public SEModule_base {
public:
    using SEModule_base::SEModule_base;

    void onPinStateChange(SEPin& pin) override;
    void onOpen() override;
    bool describePin(int32_t index, SEPinProperties& properties) override;

    // One routine per (pan law, volume law) and instruction set (shell/isa.h): Lin multiplies by the volume, Ana
    // by its square; pan is the baseline build, panWide the AVX2 one and panWidest the AVX-512 one, of the one body
    // panBody.
    template <laws::Law L, bool SquaredVolume>
    void pan(int32_t offset, int32_t count) { panBody<L, SquaredVolume>(offset, count); }
    template <laws::Law L, bool SquaredVolume>
    VX_TARGET_AVX2 void panWide(int32_t offset, int32_t count) { panBody<L, SquaredVolume>(offset, count); }
    template <laws::Law L, bool SquaredVolume>
    VX_TARGET_AVX512 void panWidest(int32_t offset, int32_t count) { panBody<L, SquaredVolume>(offset, count); }

private:
    template <laws::Law L, bool SquaredVolume>
    __attribute__((always_inline)) inline void panBody(int32_t offset, int32_t count);
    void installRoutine();

    float* audioIn{};          // bound buffers of "Audio_In", "Left", "Right", "Pan +/-5" and "Volume"
    float* leftOut{};
    float* rightOut{};
    float* panBuffer{};
    float* volumeBuffer{};
    float audioValue{};        // the static input and volume as last notified (1 while streaming), for the
    float volumeValue{};       // silence test
    SEPin* leftPin{};          // the outputs, for their state reports
    SEPin* rightPin{};
    int32_t sleepArmed{};      // 1 while both outputs are static: routines count down to sleep
    int32_t panStreaming{};    // 1 while each input streams, as last notified
    int32_t volumeStreaming{};
    int32_t audioStreaming{};
    int32_t panVolPerSample{}; // non-zero: gains from every pan and volume sample; 0: once per call
    int16_t panMode{};         // bound list fields: "Pan_Mode" and "Volume Mode" item values
    int16_t volumeMode{};
};

} // namespace vx::panner
