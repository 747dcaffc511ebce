/*
 * Runs one module through the function table in its record. The constructor creates the record,
 * checks it and reads its pins; after that most methods forward straight to it. The module calls
 * back through the static host functions, which get the Instance as their host pointer. Pin
 * descriptions are shared between instances, while the field addresses and output states belong to
 * this one, and all three are indexed by pin number.
 */
#include "modules/instance.h"

#include "host_error.h"
#include "modules/shared_tables.h"

namespace vx::host {

namespace {
// More pins than any sane module has: a describePin that never answers 0 must not hang the host.
constexpr int32_t kMaxPins = 4096;
} // namespace

// Index 4096 throws before the module is asked about it, so the longest table that gets through
// has 4095 pins, ended by a 0 at index 4095.
std::vector<SEPinProperties> describeRawPins(VxModuleRecord* record, const std::string& where) {
    std::vector<SEPinProperties> pins;
    for (int32_t index = 0;; ++index) {
        if (index >= kMaxPins)
            throw HostError(ErrorKind::Module, where + ": describePin answers true past pin " +
                                                   std::to_string(kMaxPins) + "; its pin table never ends");
        // Fresh and zeroed for each pin, so a field the module does not fill cannot keep the
        // previous pin's value.
        SEPinProperties properties{};
        if (record->describePin(record, index, &properties) == 0) break;
        pins.push_back(properties);
    }
    return pins;
}

std::vector<PinInfo> describeAllPins(VxModuleRecord* record, const std::string& where) {
    std::vector<PinInfo> pins;
    const std::vector<SEPinProperties> raw = describeRawPins(record, where);
    for (std::size_t i = 0; i < raw.size(); ++i) pins.push_back(readPinDescription(static_cast<int32_t>(i), raw[i], where));
    return pins;
}

// The module is handed the addresses of services_ and of this object, so an Instance must stay
// where it was built. A constructor that throws does not run the destructor, so the failure paths
// below have to deal with the record themselves.
Instance::Instance(std::shared_ptr<ModuleLibrary> library, InstanceEvents* events)
    : library_(std::move(library)), events_(events) {
    services_.abiVersion = VX_ABI_VERSION;
    services_.setOutputState = &hostSetOutputState;
    services_.requestSleep = &hostRequestSleep;
    services_.allocateSharedTable = &hostAllocateSharedTable;
    const std::string& where = library_->path();
    record_ = library_->makeModuleFunction()(0, VX_KIND_PROCESS, &services_, this);
    if (!record_) throw HostError(ErrorKind::Module, where + ": makeModule(0, 1) answered null");
    if (record_->abiVersion < VX_ABI_OLDEST_VERSION || record_->abiVersion > VX_ABI_VERSION) {
        // Copied out first, because the message needs it after record_ is cleared.
        const auto version = record_->abiVersion;
        record_ = nullptr; // we cannot even trust its destroy slot
        throw HostError(ErrorKind::Module, where + ": instance speaks interface version " + std::to_string(version) +
                                               ", this host speaks " + std::to_string(VX_ABI_VERSION));
    }
    if (record_->kind != VX_KIND_PROCESS || !record_->describePin || !record_->setSampleRate ||
        !record_->setBlockSize || !record_->open || !record_->pinChanged || !record_->process || !record_->reset ||
        !record_->destroy) {
        // Of this interface's version, so its destroy slot (if it has one) can be trusted: nothing leaks.
        if (record_->destroy) record_->destroy(record_);
        record_ = nullptr;
        throw HostError(ErrorKind::Module, where + ": makeModule(0, 1) answered an incomplete instance record");
    }
    // The extension slot is read only from version 2 on. A batch entry lacking either function is
    // ignored, and batchKey() then answers 0, meaning the instance runs alone.
    if (record_->abiVersion >= 2 && record_->extension) {
        const auto* batch = static_cast<const VxBatchExtension*>(record_->extension(record_, VX_EXTENSION_BATCH));
        if (batch && batch->batchKey && batch->processBatch) batch_ = batch;
    }
    try {
        // Returns the shared descriptions and fills addresses_ with the fields of this particular
        // record.
        pins_ = library_->pinTables().describe(record_, where, addresses_);
    } catch (...) {
        record_->destroy(record_);
        throw;
    }
    // Inputs get a slot too, so that a pin number can be used as the index directly.
    outputStates_.assign(pins_->size(), 0);
}

// The body runs before the members are destroyed, so library_ still keeps the module's code loaded
// while destroy runs.
Instance::~Instance() {
    if (record_) record_->destroy(record_);
}

// A linear search; if two pins share a name, the lower position in the table wins.
int32_t Instance::pinIndex(const std::string& name) const {
    for (const PinInfo& pin : *pins_)
        if (pin.name == name) return pin.index;
    return -1;
}

void Instance::setSampleRate(float sampleRate) { record_->setSampleRate(record_, sampleRate); }
void Instance::setBlockSize(int32_t blockSize) { record_->setBlockSize(record_, blockSize); }

// Stores the pointer itself in the module's field and copies no samples, so the buffer must
// outlive its use by the module. An invalid pin or a list pin is ignored.
void Instance::bindBuffer(int32_t pin, float* buffer) {
    if (!validPin(pin) || (*pins_)[pin].isList()) return;
    *static_cast<float**>(addresses_[pin]) = buffer;
}

// Changes the field without telling the module; a caller that wants pinChanged to run must call
// notify as well.
void Instance::setListValue(int32_t pin, int16_t value) {
    if (!validPin(pin) || !(*pins_)[pin].isList()) return;
    *static_cast<int16_t*>(addresses_[pin]) = value;
}

int16_t Instance::listValue(int32_t pin) const {
    return validPin(pin) && (*pins_)[pin].isList() ? *static_cast<const int16_t*>(addresses_[pin]) : 0;
}

void Instance::open() { record_->open(record_); }

void Instance::notify(int32_t pin, int32_t state, int32_t clock, int32_t bufferOffset) {
    record_->pinChanged(record_, pin, state, clock, bufferOffset);
}

void Instance::process(int32_t bufferOffset, int32_t sampleCount, int32_t clock) {
    record_->process(record_, bufferOffset, sampleCount, clock);
}

void Instance::reset(int32_t count) {
    if (count > 0) record_->reset(record_, count);
}

int32_t Instance::outputState(int32_t pin) const { return validPin(pin) ? outputStates_[pin] : 0; }

// Reports about inputs, unknown pins or unknown states are dropped. A repeated state is still
// passed on. The state is stored before the event goes out, so a listener that asks outputState()
// sees the new value.
void Instance::hostSetOutputState(void* host, int32_t pinIndex, int32_t clock, int32_t state) {
    auto* self = static_cast<Instance*>(host);
    if (!self->validPin(pinIndex) || (*self->pins_)[pinIndex].isInput()) return;
    if (state != VX_OUTPUT_STATIC && state != VX_OUTPUT_STREAMING) return;
    self->outputStates_[pinIndex] = state;
    if (self->events_) self->events_->outputStateChanged(pinIndex, clock, state);
}

// Every request is counted, but the event goes out only for the first one since clearSleep().
// Three requests in a row give a count of 3 and one event.
void Instance::hostRequestSleep(void* host) {
    auto* self = static_cast<Instance*>(host);
    ++self->sleepRequests_;
    const bool first = !self->sleeping_;
    self->sleeping_ = true;
    if (first && self->events_) self->events_->sleepRequested();
}

// Answers 1 when SharedTables sets fill, and 0 otherwise, including for a null pointer or name.
// The pointer is written before the event goes out.
int32_t Instance::hostAllocateSharedTable(void* host, const char* name, float** pointer, int32_t floats, float) {
    auto* self = static_cast<Instance*>(host);
    if (!pointer) return 0;
    if (!name) {
        *pointer = nullptr;
        return 0;
    }
    const SharedTableAnswer answer = SharedTables::request(name, floats);
    *pointer = answer.block;
    // The event takes a std::string, which must not be built from null; the name test above has to
    // come first.
    if (self->events_) self->events_->sharedTableRequested(name, floats, answer.fill);
    return answer.fill ? 1 : 0;
}

} // namespace vx::host
