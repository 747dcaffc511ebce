// libFuzzer target: a schedule of pin changes and routine calls against one of the deliverables, read from the
// fuzz bytes. The first byte picks the module, the second the block size; then each operation is a list change,
// a static float change (raw float bits, so NaN and infinities too), a float pin starting to stream, or a call.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "modules/bound_instance.h"
#include "deliverables.h"
#include "modules/instance.h"
#include "modules/module_library.h"

namespace {

using namespace vx::host;

class Bytes {
public:
    Bytes(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    int16_t int16() { return static_cast<int16_t>(byte() | (byte() << 8)); }
    float rawFloat() {
        uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(byte()) << (8 * i);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Bytes bytes(data, size);
    const int module = bytes.byte() % vx::fuzz::kDeliverableCount;
    const int32_t blocks[] = {1, 7, 64, 256};
    const int32_t block = blocks[bytes.byte() % 4];
    BoundInstance bound(vx::fuzz::deliverables()[module], nullptr, 44100.0f, block);
    Instance& instance = bound.instance();
    const auto& pins = instance.pins();
    std::vector<int32_t> lists, floats;
    for (const PinInfo& pin : pins)
        if (pin.isInput()) (pin.isList() ? lists : floats).push_back(pin.index);
    bound.open();
    for (const PinInfo& pin : pins)
        if (pin.isInput()) instance.notify(pin.index, VX_PIN_STATIC, 0, 0);
    int32_t clock = 0, position = 0;
    for (int operations = 0; !bytes.empty() && operations < 4096; ++operations) {
        switch (bytes.byte() % 4) {
        case 0: {
            if (lists.empty()) break;
            const int32_t pin = lists[bytes.byte() % lists.size()];
            instance.setListValue(pin, bytes.int16());
            instance.notify(pin, VX_PIN_CHANGED, clock + position, position);
            break;
        }
        case 1:
        case 2: {
            if (floats.empty()) break;
            const bool streams = (data[0] & 0x80) != 0 && bytes.byte() % 2;
            const int32_t pin = floats[bytes.byte() % floats.size()];
            const float value = bytes.rawFloat();
            for (int32_t i = position; i < block; ++i) bound.buffer(pin)[i] = streams ? value * static_cast<float>(i % 5) : value;
            instance.notify(pin, streams ? VX_PIN_STREAMING : VX_PIN_CHANGED, clock + position, position);
            break;
        }
        default: {
            const int32_t count = 1 + bytes.byte() % (block - position);
            instance.process(position, count, clock + position);
            position += count;
            if (position == block) {
                clock += block;
                position = 0;
            }
            break;
        }
        }
    }
    return 0;
}
