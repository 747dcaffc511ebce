/*
 * Runs the filter inside the host's calls: pin notifications choose the routine the host calls for
 * a block, and that routine turns the bound input buffers into the output buffer. A filtering
 * routine reads damping and stage count, runs the cascade, then passes through afterFilter, which
 * clears broken memory and swaps in the hold once static inputs have settled. The next
 * notification while active installs the filtering routine again. Instances run side by side go
 * through batchKey and processBatch, and end in the same afterFilter.
 */
#include "svf_module.h"

#include <array>
#include <cmath>
#include <iterator>
#include <utility>

#include "svf_pins.h"
#include "svf_batch.h"

namespace vx::svf {

bool Module::describePin(int32_t index, SEPinProperties& properties) {
    // The order has to match enum Pin and kPins, because a pin's index selects both its row and
    // the member bound to it.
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
    // cascade holds the item index, one less than the stage count: eight stages are item 7, giving
    // (10 - 7) x 0.1 = 0.3, and one stage gives 1.0, the same as Manual.
    case kResBalancing:
        // Auto balancing: (11 - stages) / 10, so that the peak of a resonant cascade stays in bounds.
        resBalance = resBalancing == 0 ? 1.0f : static_cast<float>((10 - cascade) * 0.1);
        break;
    case kActive:
        if (active != 0) {
            // Switching on starts from rest, so nothing left from before the switch-off is heard;
            // the routine itself is installed further down.
            clearStages();
        } else {
            selectProcess(&Module::processOff);
            setOutputState(outputPin, SampleClock(), VX_OUTPUT_STATIC);
        }
        break;
    default: break;
    }
    cutoffPerSample = cutoffStreaming;
    // While active, a notification of whichever pin puts the chosen routine back, which is how a
    // held filter starts filtering again. While inactive, processOff stays installed.
    if (active != 0) {
        if (filterChoice != kChoiceOff) setOutputState(outputPin, SampleClock(), VX_OUTPUT_STREAMING);
        installChoice();
    }
    settleCheck = inputStreaming + cutoffStreaming + resStreaming == 0 ? 1 : 0;
    restartSleepCountdown();
}

// The list delivers 0..7; a host writing anything else into the field still gets one to eight stages.
int Module::stageCount() const { return cascade < 0 ? 1 : cascade >= kMaxStages ? kMaxStages : cascade + 1; }

template <Response R>
void Module::filter(int32_t offset, int32_t count) {
    // Damping is read once, at the call's first sample, and stands for the whole call. Resonance
    // at 10 V is 1.0: Manual gives d = 0, Auto with eight stages 1 - 0.3 = 0.7.
    const float d = damping(offset);
    const int stages = stageCount();
    const float* in = inputBuffer + offset;
    float* out = outputBuffer + offset;
    if (cutoffPerSample != 0)
        runCascade<R, true>(stageState, stages, in, out, count, cutoffBuffer + offset, d);
    else
        runCascade<R, false>(stageState, stages, in, out, count, cutoffBuffer + offset, d);
    afterFilter(offset, count);
}

void Module::afterFilter(int32_t offset, int32_t count) {
    // One non-finite value (a NaN input, a blow-up beyond the stable band) would stay in the stages' memory for
    // good. The call's samples stay as computed; every stage starts again from rest with the next call.
    bool finite = true;
    for (const StageState& stage : stageState) finite = finite && std::isfinite(stage.band) && std::isfinite(stage.low);
    if (!finite) clearStages();

    // The scan below starts at sample 0 and covers a whole block, so a call that begins later in
    // the block is not judged.
    if (settleCheck == 0 || offset != 0) return;
    const float first = outputBuffer[0];
    for (int32_t j = 0; j < hostBlockSize; ++j)
        if (std::fabs(outputBuffer[j] - first) > kSettleThreshold) return; // a NaN difference is not "greater"
    selectProcess(&Module::processHold);
    // The output turns static at the clock after this call's last sample: a 64-sample call from
    // clock 0 reports clock 64.
    setOutputState(outputPin, SampleClockAfter(count), VX_OUTPUT_STATIC);
}

namespace {
// The filtering routines, in Response order: the ones a batch can run.
constexpr void (Module::*kFilterRoutines[])(int32_t, int32_t) = {
    &Module::processLpf, &Module::processHpf, &Module::processBpf,
    &Module::processNotch, &Module::processPeakA, &Module::processPeakB,
};
constexpr int kResponses = static_cast<int>(std::size(kFilterRoutines));

const VxBatchExtension kBatch = {&Module::batchKey, &Module::processBatch};
} // namespace

Module::Module(const VxHostServices* hostCallback, void* hostHandle) : SEModule_base(hostCallback, hostHandle) {
    offerBatch(&kBatch);
}

// 1 + response + 6 x (stages - 1) + 48 x per-sample cutoff for a filtering routine; 0 (alone) for the others.
intptr_t Module::batchKey(VxModuleRecord* record) {
    const auto* module = static_cast<const Module*>(fromRecord(record));
    // A high-pass with three stages and a per-sample cutoff gives 1 + 1 + 6 x 2 + 48 = 62. Hold,
    // Bypass and Off match no entry and fall through to 0.
    for (int r = 0; r < kResponses; ++r)
        if (module->isRoutine(kFilterRoutines[r]))
            return 1 + r + kResponses * (module->stageCount() - 1) + kResponses * kMaxStages * module->cutoffPerSample;
    return 0;
}

template <Response R, bool PerSampleCutoff>
void Module::filterBatch(VxModuleRecord* const* records, int32_t count, int32_t offset, int32_t sampleCount,
                         int32_t clock) {
    BatchLane lanes[kBatchLanes];
    for (int32_t first = 0; first < count; first += kBatchLanes) {
        const int in = count - first < kBatchLanes ? static_cast<int>(count - first) : kBatchLanes;
        int stages = 0;
        for (int v = 0; v < in; ++v) {
            auto* module = static_cast<Module*>(fromRecord(records[first + v]));
            module->beginCall(offset, clock);
            lanes[v] = {module->stageState, module->inputBuffer + offset, module->outputBuffer + offset,
                        module->cutoffBuffer + offset, module->damping(offset)};
            // Equal for the whole batch, since the stage count is part of the key.
            stages = module->stageCount();
        }
        runBatch<R, PerSampleCutoff>(lanes, in, stages, sampleCount);
        for (int v = 0; v < in; ++v) static_cast<Module*>(fromRecord(records[first + v]))->afterFilter(offset, sampleCount);
    }
}

void Module::processBatch(VxModuleRecord* const* records, int32_t count, int32_t offset, int32_t sampleCount,
                          int32_t clock) {
    if (count <= 0) return;
    const intptr_t key = batchKey(records[0]);
    if (key == 0) { // not a filtering routine after all: one by one, as the host would have
        for (int32_t k = 0; k < count; ++k) records[k]->process(records[k], offset, sampleCount, clock);
        return;
    }
    // Undoes batchKey: 62 gives (62 - 1) % 6 = 1, high-pass, and 62 > 48 means a per-sample
    // cutoff. Without one the largest key is 1 + 5 + 42 = 48.
    const auto response = static_cast<Response>((key - 1) % kResponses);
    const bool perSample = key > kResponses * kMaxStages;
    using Batch = void (*)(VxModuleRecord* const*, int32_t, int32_t, int32_t, int32_t);
    // [per-sample cutoff][response]
    static constexpr auto kBatches = []<std::size_t... R>(std::index_sequence<R...>) {
        return std::array<std::array<Batch, sizeof...(R)>, 2>{{{&filterBatch<static_cast<Response>(R), false>...},
                                                               {&filterBatch<static_cast<Response>(R), true>...}}};
    }(std::make_index_sequence<kResponses>());
    kBatches[perSample][static_cast<std::size_t>(response)](records, count, offset, sampleCount, clock);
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
    // The value is what an earlier call left in the output buffer. After a settled block its
    // samples differ from the first by at most 1e-10, so it hardly matters at which offset this
    // call starts.
    const float held = outputBuffer[offset];
    for (int32_t i = 0; i < count; ++i) outputBuffer[offset + i] = held;
}

} // namespace vx::svf
