// One instance set up the way every host of ours sets it up: sample rate and block size, a buffer per float pin
// bound to it (inputs holding their default, outputs zeros), open, then every list field at its default.
//
// The engine, the validator, the fuzz target, the benchmarks, the tests and the LV2 bridge all start their
// instances here, so the order of those steps is written once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "modules/instance.h"

namespace vx::host {

struct BufferLayout {
    // Marker samples (a quiet NaN no module computes) before and after each float buffer, so that a write
    // outside the block shows.
    int32_t guardSamples = 0;
    // Buffers one block long, allocated one after another, would start a multiple of 4 KiB apart for the usual
    // block sizes; a routine storing to one while loading from another then stalls on every sample (the
    // processor takes the two addresses for the same). A few floats more per buffer, different for each pin, keep
    // them apart.
    bool staggered = false;
    // Inputs start at their default (volts / 10); without it every buffer starts as zeros and the host fills
    // the inputs itself before the first call.
    bool defaultsInInputs = true;
    // The host places every float buffer itself (useBuffer) before open: nothing is allocated here, and buffer()
    // answers null until it has.
    bool hostStorage = false;
};

class BoundInstance {
public:
    // Creates the instance and binds its buffers; open() is separate so that a host can open its instances in an
    // order of its own (the engine opens them in run order).
    BoundInstance(std::shared_ptr<ModuleLibrary> library, InstanceEvents* events, float sampleRate, int32_t blockSize,
                  const BufferLayout& layout = {});
    BoundInstance(std::unique_ptr<Instance> instance, float sampleRate, int32_t blockSize,
                  const BufferLayout& layout = {});

    // Opens the instance and writes every list field's default, or the item `itemOf(pin)` answers (an int16_t) for
    // each list pin.
    void open() {
        open([](const PinInfo& pin) { return static_cast<int16_t>(pin.defaultValue); });
    }
    template <class ItemOf>
    void open(ItemOf&& itemOf) {
        instance_->open();
        for (const PinInfo& pin : instance_->pins())
            if (pin.isList()) instance_->setListValue(pin.index, itemOf(pin));
    }

    Instance& instance() { return *instance_; }
    const Instance& instance() const { return *instance_; }
    const std::vector<PinInfo>& pins() const { return instance_->pins(); }
    int32_t blockSize() const { return block_; }

    // The block of a float pin as the module sees it (null for a list pin).
    float* buffer(int32_t pin) { return buffers_[pin]; }
    const float* buffer(int32_t pin) const { return buffers_[pin]; }
    // Binds float pin `pin` to `buffer` (at least a block long, the caller's): buffer(pin) answers it from now on.
    void useBuffer(int32_t pin, float* buffer) {
        buffers_[pin] = buffer;
        instance_->bindBuffer(pin, buffer);
    }
    // Everything allocated for a pin: guards, the block and any staggering; exactly the block in the default layout.
    std::vector<float>& storage(int32_t pin) { return storage_[pin]; }
    const std::vector<float>& storage(int32_t pin) const { return storage_[pin]; }
    bool guardsIntact(int32_t pin) const;

    // The marker the guards hold.
    static float guardMarker();

private:
    void bind(float sampleRate, const BufferLayout& layout);

    std::unique_ptr<Instance> instance_;
    int32_t block_;
    int32_t guard_ = 0;
    std::vector<std::vector<float>> storage_;
    std::vector<float*> buffers_; // per pin: where its block is
};

} // namespace vx::host
