// The kit base of every processing module: owns the instance's host record and its pins, and relays between
// the host (through vx_abi.h) and the module's overrides.
//
// Life of an instance: describePin for 0, 1, 2 ... until false; onOpen (the module's override runs the kit's
// open first, which creates the pins); onPinStateChange for every input once and at each change; the
// installed routine between notifications; destruction through the host record.
#pragma once

#include <cstdint>
#include <memory>

#include "se_pin.h"
#include "vx_abi.h"

class SEModule_base {
public:
    using Routine = void (SEModule_base::*)(int32_t bufferOffset, int32_t sampleCount);

    SEModule_base(const VxHostServices* hostCallback, void* hostHandle);
    virtual ~SEModule_base();
    SEModule_base(const SEModule_base&) = delete;
    SEModule_base& operator=(const SEModule_base&) = delete;

    // Overrides, in slot order after the destructor.
    virtual void onPinStateChange(SEPin& pin);
    virtual void onOpen(); // the kit's open: creates one SEPin per described pin
    virtual bool describePin(int32_t index, SEPinProperties& properties);
    virtual void onReset(int32_t count);

    // The record makeModule answers to the host.
    VxModuleRecord* hostRecord() { return &record_; }

    // Services.
    float sampleRate() const { return sampleRate_; }
    int32_t blockSize() const { return blockSize_; }
    // The current sample clock; inside a routine, the clock of its first sample.
    int32_t SampleClock() const { return clock_; }
    // The clock `samples` after SampleClock(), wrapped as the interface's clocks are (modulo 2^31, vx_abi.h).
    int32_t SampleClockAfter(int32_t samples) const {
        return static_cast<int32_t>((static_cast<uint32_t>(clock_) + static_cast<uint32_t>(samples)) & 0x7fffffffu);
    }
    // The pin object, or null before the kit's open has run or for an index that is not a pin.
    SEPin* getPin(int32_t index);
    int32_t pinCount() const { return pinCount_; }
    // A float pin's buffer sample at SampleClock(); 0 for a list pin, a null pin or an unbound buffer.
    float pinValue(const SEPin* pin) const;
    float pinValue(const SEPin& pin) const { return pinValue(&pin); }
    // Output state of `pin` from `clock` on: VX_OUTPUT_STATIC (1) or VX_OUTPUT_STREAMING (2). Ignores null.
    void setOutputState(const SEPin* pin, int32_t clock, int32_t state);
    // Installs a processing routine of the derived module; it runs from the current sample on.
    template <class M>
    void selectProcess(void (M::*routine)(int32_t, int32_t)) {
        routine_ = static_cast<Routine>(routine);
    }
    template <class M>
    bool isRoutine(void (M::*routine)(int32_t, int32_t)) const {
        return routine_ == static_cast<Routine>(routine);
    }
    void requestSleep();
    // Sleeping one host block after the output became constant: restartSleepCountdown() at the notification that
    // made it so; countDownToSleep(count) in each routine call that writes the constant output asks the host to
    // sleep once blockSize() samples have been written since (and on every call after that).
    void restartSleepCountdown() { sleepCountdown_ = blockSize_; }
    void countDownToSleep(int32_t count) {
        if (sleepCountdown_ > 0) sleepCountdown_ -= count; // stays put once due, so it never wraps
        if (sleepCountdown_ <= 0) requestSleep();
    }
    bool allocateSharedTable(const char* name, float** pointer, int32_t floats, float unused);

protected:
    // Offers the batch extension (vx_abi.h) through the record; `batch` must outlive the instance (a static).
    void offerBatch(const VxBatchExtension* batch) { batch_ = batch; }
    // For a batch entry: the module of a record, and the clock and offset a call of process would have set.
    static SEModule_base* fromRecord(VxModuleRecord* record) { return self(record); }
    void beginCall(int32_t bufferOffset, int32_t clock) {
        clock_ = clock;
        bufferOffset_ = bufferOffset;
    }

private:
    void emptyRoutine(int32_t, int32_t) {}

    static SEModule_base* self(VxModuleRecord* record) { return static_cast<SEModule_base*>(record->instance); }
    static int32_t recordDescribePin(VxModuleRecord*, int32_t, SEPinProperties*);
    static void recordSetSampleRate(VxModuleRecord*, float);
    static void recordSetBlockSize(VxModuleRecord*, int32_t);
    static void recordOpen(VxModuleRecord*);
    static void recordPinChanged(VxModuleRecord*, int32_t, int32_t, int32_t, int32_t);
    static void recordProcess(VxModuleRecord*, int32_t, int32_t, int32_t);
    static void recordReset(VxModuleRecord*, int32_t);
    static void recordDestroy(VxModuleRecord*);
    static const void* recordExtension(VxModuleRecord*, const char*);

    VxModuleRecord record_{};
    const VxHostServices* host_;
    void* hostHandle_;
    std::unique_ptr<SEPin[]> pins_;
    int32_t pinCount_ = 0;
    float sampleRate_ = 44100.0f;
    int32_t blockSize_ = 1024;
    int32_t clock_ = 0;
    int32_t bufferOffset_ = 0;
    int32_t sleepCountdown_ = 0; // samples still to write before asking to sleep
    Routine routine_ = &SEModule_base::emptyRoutine;
    const VxBatchExtension* batch_ = nullptr;
};
