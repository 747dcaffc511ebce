/*
 * Connects the host's C function pointers to a module's virtual methods. The static functions
 * recover the object from the record's instance pointer; for pin changes and processing they first
 * store the clock and buffer offset, so that pinValue and SampleClock answer for the current call.
 * Opening must come before pin changes, because it creates the pins and a change for an unknown
 * index is dropped.
 */
#include "se_module_base.h"

#include <cstring>
#include <new>

SEModule_base::SEModule_base(const VxHostServices* hostCallback, void* hostHandle)
    : host_(hostCallback), hostHandle_(hostHandle) {
    record_.abiVersion = VX_ABI_VERSION;
    record_.kind = VX_KIND_PROCESS;
    record_.instance = this;
    record_.describePin = &recordDescribePin;
    record_.setSampleRate = &recordSetSampleRate;
    record_.setBlockSize = &recordSetBlockSize;
    record_.open = &recordOpen;
    record_.pinChanged = &recordPinChanged;
    record_.process = &recordProcess;
    record_.reset = &recordReset;
    record_.destroy = &recordDestroy;
    record_.extension = &recordExtension;
}

SEModule_base::~SEModule_base() = default;

void SEModule_base::onPinStateChange(SEPin&) {}

void SEModule_base::onOpen() {
    int32_t count = 0;
    // Counts first, because the array needs its size. The probe is cleared each round so that no
    // field carries over from the previous pin. If 0, 1 and 2 are described and 3 is refused,
    // count ends at 3.
    for (SEPinProperties probe{}; describePin(count, probe); probe = SEPinProperties{}) ++count;
    pins_.reset(new (std::nothrow) SEPin[count > 0 ? count : 1]);
    if (!pins_) return;
    for (int32_t i = 0; i < count; ++i) {
        SEPinProperties properties{};
        describePin(i, properties);
        pins_[i] = SEPin(i, properties);
    }
    pinCount_ = count;
}

bool SEModule_base::describePin(int32_t, SEPinProperties&) { return false; }

void SEModule_base::onReset(int32_t) {}

SEPin* SEModule_base::getPin(int32_t index) {
    if (!pins_ || index < 0 || index >= pinCount_) return nullptr;
    return &pins_[index];
}

float SEModule_base::pinValue(const SEPin* pin) const {
    if (!pin || pin->datatype() != DT_FSAMPLE || !pin->variableAddress()) return 0.0f;
    // The pin holds the address of the module's float* field, not of the samples, hence the double
    // indirection. With bufferOffset_ at 64 the result is buffer[64].
    const float* buffer = *static_cast<float* const*>(pin->variableAddress());
    return buffer ? buffer[bufferOffset_] : 0.0f;
}

void SEModule_base::setOutputState(const SEPin* pin, int32_t clock, int32_t state) {
    if (!pin || !host_) return;
    host_->setOutputState(hostHandle_, pin->getPinIndex(), clock, state);
}

void SEModule_base::requestSleep() {
    if (host_) host_->requestSleep(hostHandle_);
}

bool SEModule_base::allocateSharedTable(const char* name, float** pointer, int32_t floats, float unused) {
    if (!host_) {
        *pointer = nullptr;
        return false;
    }
    // True means this caller must fill the table; false with a non-null pointer leaves that to
    // another caller.
    return host_->allocateSharedTable(hostHandle_, name, pointer, floats, unused) != 0;
}

int32_t SEModule_base::recordDescribePin(VxModuleRecord* record, int32_t index, SEPinProperties* properties) {
    if (!properties) return 0;
    return self(record)->describePin(index, *properties) ? 1 : 0;
}

void SEModule_base::recordSetSampleRate(VxModuleRecord* record, float sampleRate) {
    self(record)->sampleRate_ = sampleRate;
}

void SEModule_base::recordSetBlockSize(VxModuleRecord* record, int32_t blockSize) {
    self(record)->blockSize_ = blockSize;
}

void SEModule_base::recordOpen(VxModuleRecord* record) { self(record)->onOpen(); }

void SEModule_base::recordPinChanged(VxModuleRecord* record, int32_t pinIndex, int32_t state, int32_t clock,
                                     int32_t bufferOffset) {
    SEModule_base* module = self(record);
    SEPin* pin = module->getPin(pinIndex);
    if (!pin) return;
    // Must precede the handler, which may read pinValue at the change.
    module->beginCall(bufferOffset, clock);
    pin->setPinState(state);
    module->onPinStateChange(*pin);
    // State 1 falls back to 0 after the handler, while 2 stays, so isStreaming holds between
    // notifications.
    if (pin->pinState() == VX_PIN_CHANGED) pin->setPinState(VX_PIN_STATIC);
}

void SEModule_base::recordProcess(VxModuleRecord* record, int32_t bufferOffset, int32_t sampleCount, int32_t clock) {
    SEModule_base* module = self(record);
    module->beginCall(bufferOffset, clock);
    // If the routine calls selectProcess while running, the new one starts with the next process
    // call.
    const Routine routine = module->routine_;
    (module->*routine)(bufferOffset, sampleCount);
}

void SEModule_base::recordReset(VxModuleRecord* record, int32_t count) {
    if (count > 0) self(record)->onReset(count);
}

void SEModule_base::recordDestroy(VxModuleRecord* record) { delete self(record); }

const void* SEModule_base::recordExtension(VxModuleRecord* record, const char* name) {
    if (!name) return nullptr;
    const SEModule_base* module = self(record);
    if (module->batch_ && std::strcmp(name, VX_EXTENSION_BATCH) == 0) return module->batch_;
    return nullptr;
}
