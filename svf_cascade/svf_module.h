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
    Module(const VxHostServices* hostCallback, void* hostHandle);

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

    // The batch entry (vx_abi.h): instances with the same response, stage count and cutoff mode run side by side.
    static intptr_t batchKey(VxModuleRecord* record);
    static void processBatch(VxModuleRecord* const* records, int32_t count, int32_t offset, int32_t sampleCount,
                             int32_t clock);

private:
    template <Response R>
    void filter(int32_t offset, int32_t count);
    template <Response R, bool PerSampleCutoff>
    static void filterBatch(VxModuleRecord* const* records, int32_t count, int32_t offset, int32_t sampleCount,
                            int32_t clock);
    float damping(int32_t offset) const { return 1.0f - resBuffer[offset] * resBalance; }
    int stageCount() const; // the stages "Cascade" asks for
    void afterFilter(int32_t offset, int32_t count);
    void clearStages();
    void installChoice();

    float* inputBuffer{};                // bound buffers of "Audio_in", "Out", the cutoff and the resonance
    float* outputBuffer{};
    float* cutoffBuffer{};
    float* resBuffer{};
    StageState stageState[kMaxStages]{}; // each stage's band and low memory; stages past the count keep theirs
    SEPin* outputPin{};                  // "Out", for its state reports
    float resBalance{};                  // the resonance's factor: 1 (Manual) or (11 - stages) / 10 (Auto)
    int32_t hostBlockSize{};             // the block size at open: how far the settle check looks
    int32_t settleCheck{};               // 1 while every float input is static: a call at offset 0 checks settling
    int32_t inputStreaming{};            // 1 while each input streams, as last notified
    int32_t cutoffStreaming{};
    int32_t resStreaming{};
    int32_t cutoffPerSample{};           // 1: the cutoff of every sample; 0: the call's first sample for all
    int16_t active{};                    // bound list fields: the item values of the pins of the same names
    int16_t filterChoice{};
    int16_t cascade{};
    int16_t resBalancing{};
};

} // namespace vx::svf
