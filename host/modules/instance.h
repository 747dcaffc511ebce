// One module instance driven by the host: the module's record, its pin descriptions, and the host services it
// calls back into.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modules/module_library.h"
#include "modules/pin_info.h"
#include "vx_abi.h"

namespace vx::host {

// What an instance tells the host while it runs. All calls come on the thread driving the instance.
class InstanceEvents {
public:
    virtual ~InstanceEvents() = default;
    virtual void outputStateChanged(int32_t pinIndex, int32_t clock, int32_t state) = 0;
    virtual void sleepRequested() = 0;
    virtual void sharedTableRequested(const std::string& name, int32_t floats, bool fill) = 0;
};

class Instance {
public:
    // Creates the instance with makeModule(0, 1, ...) and reads its pin descriptions; throws HostError (Module).
    explicit Instance(std::shared_ptr<ModuleLibrary> library, InstanceEvents* events = nullptr);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    const ModuleLibrary& library() const { return *library_; }
    std::shared_ptr<ModuleLibrary> sharedLibrary() const { return library_; }
    // Who hears the instance's reports from now on (null: nobody).
    void setEvents(InstanceEvents* events) { events_ = events; }
    // The module's pin descriptions, shared with the library's other instances (variableAddress is null there).
    const std::vector<PinInfo>& pins() const { return *pins_; }
    int32_t pinIndex(const std::string& name) const; // -1 when there is no such pin

    // Before open.
    void setSampleRate(float sampleRate);
    void setBlockSize(int32_t blockSize);
    // Points a float pin's bound field at `buffer` (at least blockSize samples).
    void bindBuffer(int32_t pin, float* buffer);
    void open();

    // Writes and reads a list pin's bound 16-bit field.
    void setListValue(int32_t pin, int16_t value);
    int16_t listValue(int32_t pin) const;
    void notify(int32_t pin, int32_t state, int32_t clock, int32_t bufferOffset);
    void process(int32_t bufferOffset, int32_t sampleCount, int32_t clock);
    void reset(int32_t count);
    // The module's batch entry (vx_abi.h), or null when it offers none; with it, the record's batch key now (0:
    // alone) and processBatch over records of this library.
    const VxBatchExtension* batch() const { return batch_; }
    intptr_t batchKey() const { return batch_ ? batch_->batchKey(record_) : 0; }
    VxModuleRecord* record() const { return record_; }

    // The last output state each output pin reported (0 before any report), and whether the module asked to
    // sleep since clearSleep().
    int32_t outputState(int32_t pin) const;
    bool sleeping() const { return sleeping_; }
    void clearSleep() { sleeping_ = false; }
    int32_t sleepRequests() const { return sleepRequests_; }

private:
    static void hostSetOutputState(void* host, int32_t pinIndex, int32_t clock, int32_t state);
    static void hostRequestSleep(void* host);
    static int32_t hostAllocateSharedTable(void* host, const char* name, float** pointer, int32_t floats,
                                           float unused);
    bool validPin(int32_t pin) const { return pin >= 0 && pin < static_cast<int32_t>(pins_->size()); }

    std::shared_ptr<ModuleLibrary> library_;
    InstanceEvents* events_;
    VxHostServices services_{};
    VxModuleRecord* record_ = nullptr;
    const VxBatchExtension* batch_ = nullptr;
    std::shared_ptr<const std::vector<PinInfo>> pins_;
    std::vector<void*> addresses_; // the field each pin binds, in this instance
    std::vector<int32_t> outputStates_;
    bool sleeping_ = false;
    int32_t sleepRequests_ = 0;
};

// Reads every pin description of a record (describePin 0, 1, ... until it answers 0), as it answers them, or
// parsed (with the fields they bind).
std::vector<SEPinProperties> describeRawPins(VxModuleRecord* record, const std::string& where);
std::vector<PinInfo> describeAllPins(VxModuleRecord* record, const std::string& where);

} // namespace vx::host
