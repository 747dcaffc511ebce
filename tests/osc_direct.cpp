/*
 * Builds an oscillator module inside the test and plays its host: the constructor describes the
 * pins, points each float pin at a buffer of its own, sets the rate and block size and then opens
 * the module. Tests write buffers and list values, send notifications and call process, which go
 * through the module's host record. Calls the other way arrive in three static callbacks, which
 * recover this object from the pointer given to the module and store the output state, count sleep
 * requests or answer a table request.
 */
#include <algorithm>

#include "osc_direct.h"

#include "modules/shared_tables.h"

namespace vx::test {

template <class M>
BasicDirectOsc<M>::BasicDirectOsc(int32_t blockSize, float sampleRate, bool tablesFromHost) : tablesFromHost_(tablesFromHost) {
    services_ = {VX_ABI_VERSION, &outputState, &sleep, &table};
    module_ = new M(&services_, this);
    VxModuleRecord* record = module_->hostRecord();
    pins_ = host::describeAllPins(record, "audio_osc_a (in process)");
    buffers_.resize(pins_.size());
    for (const host::PinInfo& pin : pins_) {
        if (pin.isList()) continue;
        // The pin's variable is pointed into this vector, so the buffer must not be resized later;
        // list pins are skipped and leave theirs empty.
        buffers_[pin.index].assign(static_cast<std::size_t>(blockSize), static_cast<float>(pin.defaultValue));
        *static_cast<float**>(pin.variableAddress) = buffers_[pin.index].data();
    }
    record->setSampleRate(record, sampleRate);
    record->setBlockSize(record, blockSize);
    record->open(record);
    for (const host::PinInfo& pin : pins_)
        if (pin.isList()) *static_cast<int16_t*>(pin.variableAddress) = static_cast<int16_t>(pin.defaultValue);
}

template <class M>
BasicDirectOsc<M>::~BasicDirectOsc() { module_->hostRecord()->destroy(module_->hostRecord()); }

// Stores the value only; the module is told of it by a later notify or notifyAll.
template <class M>
void BasicDirectOsc<M>::setList(osc::Pin pin, int16_t value) { *static_cast<int16_t*>(pins_.at(pin).variableAddress) = value; }

template <class M>
void BasicDirectOsc<M>::notifyAll(const std::vector<osc::Pin>& streaming) {
    for (const host::PinInfo& pin : pins_) {
        if (!pin.isInput()) continue;
        const bool streams = std::find(streaming.begin(), streaming.end(), static_cast<osc::Pin>(pin.index)) != streaming.end();
        notify(static_cast<osc::Pin>(pin.index), streams ? VX_PIN_STREAMING : VX_PIN_STATIC);
    }
}

template <class M>
void BasicDirectOsc<M>::notify(osc::Pin pin, int32_t state, int32_t clock, int32_t offset) {
    VxModuleRecord* record = module_->hostRecord();
    record->pinChanged(record, pin, state, clock, offset);
}

template <class M>
void BasicDirectOsc<M>::process(int32_t offset, int32_t count, int32_t clock) {
    VxModuleRecord* record = module_->hostRecord();
    record->process(record, offset, count, clock);
}

template <class M>
void BasicDirectOsc<M>::outputState(void* self, int32_t, int32_t, int32_t state) {
    static_cast<BasicDirectOsc*>(self)->lastOutputState = state;
}
template <class M>
void BasicDirectOsc<M>::sleep(void* self) { ++static_cast<BasicDirectOsc*>(self)->sleepRequests; }
template <class M>
int32_t BasicDirectOsc<M>::table(void* self, const char* name, float** pointer, int32_t floats, float) {
    if (!static_cast<BasicDirectOsc*>(self)->tablesFromHost_) {
        *pointer = nullptr;
        return 0;
    }
    const host::SharedTableAnswer answer = host::SharedTables::request(name, floats);
    *pointer = answer.block;
    // A 0 here comes with the block's pointer and means it is already filled, whereas the refusal
    // above pairs 0 with null.
    return answer.fill ? 1 : 0;
}

template class BasicDirectOsc<osc::Module>;
template class BasicDirectOsc<osc::HqModule>;

} // namespace vx::test
