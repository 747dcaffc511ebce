/*
 * Runs a module's routine and compares its buffers before and after the call to find writes
 * outside its stretch. The constructor opens the instance, notify() passes pin states in, and
 * process() snapshots, calls, times and checks. The counts of notifications and allocations and
 * the routine time add up from call to call.
 */
#include "validate/checked_instance.h"

#include <chrono>
#include <cmath>
#include <cstring>

namespace vx::host {

namespace {
// Compares bits because == would call an untouched NaN changed and would miss a 0.0 turned into
// -0.0.
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
} // namespace

CheckedInstance::CheckedInstance(std::shared_ptr<ModuleLibrary> library, float rate, int32_t block)
    : bound_(std::move(library), this, rate, block, BufferLayout{kGuardSamples, false, true}) {
    bound_.open();
}

void CheckedInstance::notify(int32_t pin, int32_t state, int32_t clock, int32_t offset) {
    ++notifications;
    bound_.instance().clearSleep();
    bound_.instance().notify(pin, state, clock, offset);
}

void CheckedInstance::notifyAll(const std::vector<bool>& streaming) {
    for (const PinInfo& pin : pins())
        if (pin.isInput()) notify(pin.index, streaming[pin.index] ? VX_PIN_STREAMING : VX_PIN_STATIC, 0, 0);
}

std::string CheckedInstance::process(int32_t offset, int32_t count, int32_t clock, bool countAllocations) {
    // The copies are made before the probe is armed, so their own allocations are not counted as
    // the routine's.
    snapshot_.resize(pins().size());
    for (const PinInfo& pin : pins()) snapshot_[pin.index] = bound_.storage(pin.index);
    const AllocationProbe* probe = countAllocations ? allocationProbe() : nullptr;
    if (probe) probe->arm();
    const auto start = std::chrono::steady_clock::now();
    bound_.instance().process(offset, count, clock);
    routineSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (probe) allocations += probe->disarm();
    const int32_t block = bound_.blockSize();
    for (const PinInfo& pin : pins()) {
        if (pin.isList()) continue;
        const std::string where = "pin " + std::to_string(pin.index) + " \"" + pin.name + "\"";
        if (!bound_.guardsIntact(pin.index)) return "wrote outside the buffer of " + where;
        const float* now = bound_.buffer(pin.index);
        // The snapshot holds the whole storage, leading guard included, so sample 0 lies
        // kGuardSamples in.
        const float* before = snapshot_[pin.index].data() + kGuardSamples;
        for (int32_t i = 0; i < block; ++i) {
            // With offset 16 and count 8, an output may change at samples 16 to 23 only, while an
            // input may not change anywhere in the block.
            const bool inCall = i >= offset && i < offset + count;
            if ((pin.isInput() || !inCall) && !sameBits(now[i], before[i]))
                return (pin.isInput() ? "changed input " : "wrote outside its samples in ") + where + " at " +
                       std::to_string(i) + " (call " + std::to_string(offset) + "+" + std::to_string(count) + ")";
        }
    }
    return {};
}

bool CheckedInstance::outputsFinite(int32_t offset, int32_t count) {
    for (const PinInfo& pin : pins()) {
        if (pin.isInput() || pin.isList()) continue;
        const float* out = bound_.buffer(pin.index);
        for (int32_t i = offset; i < offset + count; ++i)
            if (!std::isfinite(out[i])) return false;
    }
    return true;
}

} // namespace vx::host
