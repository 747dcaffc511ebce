/*
 * Gives each float pin of an instance its block of samples and can tell later whether something
 * wrote around it. Both constructors end in bind, which sets the sample rate and block size before
 * it binds buffers. The instance is still closed afterwards.
 */
#include "modules/bound_instance.h"

#include <algorithm>
#include <cstring>

namespace vx::host {

namespace {
constexpr uint32_t kMarkerBits = 0x7fc0dead; // a quiet NaN no module computes by accident

// Compares bits because the marker is a NaN, and == is false for a NaN even against itself.
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
} // namespace

float BoundInstance::guardMarker() {
    float value;
    std::memcpy(&value, &kMarkerBits, sizeof value);
    return value;
}

BoundInstance::BoundInstance(std::shared_ptr<ModuleLibrary> library, InstanceEvents* events, float sampleRate,
                             int32_t blockSize, const BufferLayout& layout)
    : instance_(std::make_unique<Instance>(std::move(library), events)), block_(blockSize) {
    bind(sampleRate, layout);
}

BoundInstance::BoundInstance(std::unique_ptr<Instance> instance, float sampleRate, int32_t blockSize,
                             const BufferLayout& layout)
    : instance_(std::move(instance)), block_(blockSize) {
    bind(sampleRate, layout);
}

void BoundInstance::bind(float sampleRate, const BufferLayout& layout) {
    guard_ = layout.guardSamples;
    instance_->setSampleRate(sampleRate);
    instance_->setBlockSize(block_);
    storage_.resize(instance_->pins().size());
    buffers_.assign(instance_->pins().size(), nullptr);
    if (layout.hostStorage) return;
    for (const PinInfo& pin : instance_->pins()) {
        if (pin.isList()) continue;
        // Pin 0 gets 16 extra floats, pin 7 gets 128, and pin 8 starts over at 16. With a block of
        // 64 and 4 guards, pin 2 takes 4 + 64 + 48 + 4 = 120 floats, with the padding between the
        // block and the rear guard.
        const std::size_t pad = layout.staggered ? 16 * static_cast<std::size_t>(1 + pin.index % 8) : 0;
        std::vector<float>& s = storage_[pin.index];
        s.assign(static_cast<std::size_t>(block_) + pad + 2 * static_cast<std::size_t>(guard_), 0.0f);
        std::fill_n(s.begin(), guard_, guardMarker());
        std::fill_n(s.end() - guard_, guard_, guardMarker());
        if (pin.isInput() && layout.defaultsInInputs)
            std::fill(s.begin() + guard_, s.end() - guard_, static_cast<float>(pin.defaultValue));
        useBuffer(pin.index, s.data() + guard_);
    }
}

// A pin without storage of its own, such as a list pin, has no guards and counts as intact.
bool BoundInstance::guardsIntact(int32_t pin) const {
    const std::vector<float>& s = storage_[pin];
    if (s.empty()) return true;
    for (int32_t i = 0; i < guard_; ++i)
        if (!sameBits(s[i], guardMarker()) || !sameBits(s[s.size() - 1 - i], guardMarker())) return false;
    return true;
}

} // namespace vx::host
