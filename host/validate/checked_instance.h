// An instance under the validator's eye: guarded buffers, and after every routine call a check that the module
// kept to its samples (guards intact, inputs untouched, outputs written only inside the call's stretch).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "allocation_probe.h"
#include "modules/bound_instance.h"

namespace vx::host {

class CheckedInstance : public InstanceEvents {
public:
    static constexpr int32_t kGuardSamples = 16;

    CheckedInstance(std::shared_ptr<ModuleLibrary> library, float rate, int32_t block);

    const std::vector<PinInfo>& pins() const { return bound_.pins(); }
    Instance& instance() { return bound_.instance(); }
    float* buffer(int32_t pin) { return bound_.buffer(pin); }
    int32_t block() const { return bound_.blockSize(); }
    void setList(int32_t pin, int16_t value) { bound_.instance().setListValue(pin, value); }
    void notify(int32_t pin, int32_t state, int32_t clock, int32_t offset);
    // Every input at clock 0, streaming where `streaming[pin]` says so.
    void notifyAll(const std::vector<bool>& streaming);

    // Calls the routine on [offset, offset + count) and answers what it did wrong, or an empty text. With
    // `countAllocations` the allocation probe (when one is installed) counts the calls made inside the routine.
    std::string process(int32_t offset, int32_t count, int32_t clock, bool countAllocations = false);
    bool outputsFinite(int32_t offset, int32_t count);

    void outputStateChanged(int32_t, int32_t, int32_t) override {}
    void sleepRequested() override {}
    void sharedTableRequested(const std::string&, int32_t, bool fill) override { fills += fill ? 1 : 0; }

    long notifications = 0;
    long allocations = 0;
    double routineSeconds = 0.0; // time in the routine calls alone
    int fills = 0;               // shared-table requests told to fill

private:
    BoundInstance bound_;
    std::vector<std::vector<float>> snapshot_;
};

} // namespace vx::host
