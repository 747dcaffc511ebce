// The cascadable state-variable filter: one to eight two-integrator stages in series, six responses, bypass,
// off, and a hold that lets a settled filter sleep.
#pragma once

#include <cstdint>

#include "se_module_base.h"
#include "svf_cascade.h"

namespace vx::svf {

enum Pin : int32_t { kAudioIn, kCutoff, kResonance, kOut, kFilterChoice, kCascade, kActive, kResBalancing, kPinCount };
inline constexpr int16_t kChoiceBypass = 6;
inline constexpr int16_t kChoiceOff = 7;
inline constexpr int kMaxStages = 8;

class Module : public SEModule_base {
public:
    using SEModule_base::SEModule_base;

    void onPinStateChange(SEPin& pin) override;
    void onOpen() override;
    bool describePin(int32_t index, SEPinProperties& properties) override;
    void onReset(int32_t count) override;

    void processLpf(int32_t offset, int32_t count) { filter<Response::Lpf>(offset, count); }
    void processHpf(int32_t offset, int32_t count) { filter<Response::Hpf>(offset, count); }
    void processBpf(int32_t offset, int32_t count) { filter<Response::Bpf>(offset, count); }
    void processNotch(int32_t offset, int32_t count) { filter<Response::Notch>(offset, count); }
    void processPeakA(int32_t offset, int32_t count) { filter<Response::PeakA>(offset, count); }
    void processPeakB(int32_t offset, int32_t count) { filter<Response::PeakB>(offset, count); }
    void processBypass(int32_t offset, int32_t count);
    void processOff(int32_t offset, int32_t count);
    void processHold(int32_t offset, int32_t count);

private:
    template <Response R>
    void filter(int32_t offset, int32_t count);
    void clearStages();
    void installChoice();
    void countDownToSleep(int32_t count);

    float* inputBuffer{};
    float* outputBuffer{};
    float* cutoffBuffer{};
    float* resBuffer{};
    StageState stageState[kMaxStages]{};
    SEPin* outputPin{};
    float resBalance{};
    int32_t hostBlockSize{};
    int32_t sleepCountdown{};
    int32_t settleCheck{};
    int32_t inputStreaming{};
    int32_t cutoffStreaming{};
    int32_t resStreaming{};
    int32_t cutoffPerSample{};
    int16_t active{};
    int16_t filterChoice{};
    int16_t cascade{};
    int16_t resBalancing{};
};

} // namespace vx::svf
