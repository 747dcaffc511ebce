// The kit's relay between host record and module, with a module written here and a host of a few lines.
#include <gtest/gtest.h>

#include <vector>

#include "se_module_base.h"

namespace {

// Drives a small module through its host record, as a host would, and checks what reaches the
// module and what comes back. KitRig ties together a ProbeModule that doubles its input, the two
// buffers and a HostLog that collects the module's reports. A pinChanged call on the record leads
// to onPinStateChange, which selects the copy routine; a later process call runs that routine,
// which writes the output and asks for sleep. Tests that use pins open the record first, because
// getPin returns null until then.
struct HostLog {
    std::vector<int32_t> outputClocks;
    int32_t sleeps = 0;
};

// The host pointer is the log address that KitRig gives the module's constructor. Only the clock
// is kept, so the tests can check when a report was made but not its pin or state.
void logOutputState(void* host, int32_t, int32_t clock, int32_t) {
    static_cast<HostLog*>(host)->outputClocks.push_back(clock);
}
void logSleep(void* host) { ++static_cast<HostLog*>(host)->sleeps; }
int32_t noTables(void*, const char*, float** pointer, int32_t, float) {
    *pointer = nullptr;
    return 0;
}
// The entries are matched by position, so they must stay in the order of the struct's fields.
const VxHostServices kServices{VX_ABI_VERSION, logOutputState, logSleep, noTables};

class ProbeModule : public SEModule_base {
public:
    using SEModule_base::SEModule_base;

    // The kit gets the address of the module's own buffer pointer, not of the buffer. Returning
    // false marks the end of the pins, so indices 0 and 1 exist and getPin(2) is null.
    bool describePin(int32_t index, SEPinProperties& p) override {
        if (index == 0) {
            p.variableAddress = &input;
            p.direction = DR_IN;
            p.datatype = DT_FSAMPLE;
            p.name = "In";
            return true;
        }
        if (index == 1) {
            p.variableAddress = &output;
            p.direction = DR_OUT;
            p.datatype = DT_FSAMPLE;
            p.name = "Out";
            return true;
        }
        return false;
    }
    // Looks up the same pin on both sides of the base call, which is what makes pins available. An
    // override that needs its pins must call the base first.
    void onOpen() override {
        pinBeforeOpen = getPin(0);
        SEModule_base::onOpen();
        pinAfterOpen = getPin(0);
    }
    // Records what the handler sees while it runs, as the state can differ afterwards. Selecting
    // copy here is what gives process something to run.
    void onPinStateChange(SEPin& pin) override {
        stateSeen = pin.pinState();
        valueSeen = pinValue(pin);
        clockSeen = SampleClock();
        selectProcess(&ProbeModule::copy);
        setOutputState(getPin(1), SampleClock(), VX_OUTPUT_STATIC);
    }
    void onReset(int32_t count) override { resetCount = count; }
    // Offset counts from the start of both buffers, so a call with offset 2 and count 2 touches
    // only elements 2 and 3. Each run requests sleep once, which lets the log's sleep count stand
    // for the number of runs.
    void copy(int32_t offset, int32_t count) {
        for (int32_t i = 0; i < count; ++i) output[offset + i] = input[offset + i] * 2.0f;
        routineClock = SampleClock();
        requestSleep();
    }

    float* input{};
    float* output{};
    // Starts as a non-null dummy that is never dereferenced, so finding null later proves that
    // onOpen ran and stored it.
    SEPin* pinBeforeOpen = reinterpret_cast<SEPin*>(1);
    SEPin* pinAfterOpen{};
    int32_t stateSeen = -1;
    float valueSeen = 0.0f;
    int32_t clockSeen = -1;
    int32_t routineClock = -1;
    int32_t resetCount = 0;
};

struct KitRig {
    HostLog log;
    // The log is declared above the module because its address is passed here, and the record
    // below because it comes from the module. Members are initialised in that order.
    ProbeModule* module = new ProbeModule(&kServices, &log);
    VxModuleRecord* record = module->hostRecord();
    std::vector<float> in = {0.5f, 1.5f, 2.5f, 3.5f};
    std::vector<float> out = std::vector<float>(4, 0.0f);
    KitRig() {
        // These pointers stay valid only as long as neither vector is resized.
        module->input = in.data();
        module->output = out.data();
    }
    // The rig never deletes the module itself; the record's destroy call ends its life.
    ~KitRig() { record->destroy(record); }
};

TEST(Kit, GetPinBeforeOpenIsNullAndOutOfRangeIsNull) {
    KitRig rig;
    EXPECT_EQ(rig.module->getPin(0), nullptr);
    rig.record->open(rig.record);
    EXPECT_EQ(rig.module->pinBeforeOpen, nullptr);
    ASSERT_NE(rig.module->pinAfterOpen, nullptr);
    EXPECT_EQ(rig.module->pinAfterOpen->getPinIndex(), 0);
    EXPECT_EQ(rig.module->getPin(2), nullptr);
    EXPECT_EQ(rig.module->getPin(-1), nullptr);
    // Reports on a null pin are dropped rather than sent to the host with a bogus index.
    rig.module->setOutputState(nullptr, 0, VX_OUTPUT_STATIC);
    EXPECT_TRUE(rig.log.outputClocks.empty());
}

TEST(Kit, RoutineIsEmptyUntilSelectedAndThenRunsWithItsClock) {
    KitRig rig;
    rig.record->open(rig.record);
    // The arguments are offset, count and clock. No routine is selected yet, so the output keeps
    // its zeros and no sleep is requested.
    rig.record->process(rig.record, 0, 4, 0);
    EXPECT_EQ(rig.out, std::vector<float>(4, 0.0f));
    EXPECT_EQ(rig.log.sleeps, 0);

    // The clock 1002 and the buffer offset 2 are separate: the handler's SampleClock gives 1002,
    // while the pin's value comes from in[2], which is 2.5.
    rig.record->pinChanged(rig.record, 0, VX_PIN_CHANGED, 1002, 2);
    EXPECT_EQ(rig.module->stateSeen, VX_PIN_CHANGED);
    EXPECT_EQ(rig.module->valueSeen, 2.5f); // the buffer at the notification's offset
    EXPECT_EQ(rig.module->clockSeen, 1002);
    EXPECT_EQ(rig.module->getPin(0)->pinState(), VX_PIN_STATIC); // "changed once" is only seen by the handler
    ASSERT_EQ(rig.log.outputClocks, std::vector<int32_t>{1002});

    rig.record->process(rig.record, 2, 2, 1002);
    EXPECT_EQ(rig.out, (std::vector<float>{0.0f, 0.0f, 5.0f, 7.0f}));
    EXPECT_EQ(rig.module->routineClock, 1002);
    EXPECT_EQ(rig.log.sleeps, 1);
}

TEST(Kit, StreamingStateStaysAndResetNeedsAPositiveCount) {
    KitRig rig;
    rig.record->open(rig.record);
    rig.record->pinChanged(rig.record, 0, VX_PIN_STREAMING, 0, 0);
    // Streaming is still set after the handler has returned, whereas a pin reported as changed
    // reads as static by then.
    EXPECT_TRUE(rig.module->getPin(0)->isStreaming());
    rig.record->pinChanged(rig.record, 7, VX_PIN_STREAMING, 0, 0); // not a pin: ignored
    rig.record->reset(rig.record, 0);
    EXPECT_EQ(rig.module->resetCount, 0);
    rig.record->reset(rig.record, 5);
    EXPECT_EQ(rig.module->resetCount, 5);
}

TEST(Kit, SampleRateAndBlockSizeHaveDefaultsUntilSet) {
    KitRig rig;
    EXPECT_EQ(rig.module->sampleRate(), 44100.0f);
    EXPECT_EQ(rig.module->blockSize(), 1024);
    // Both setters work on a record that was never opened, and the values come back exactly as
    // given, even a block size of 37.
    rig.record->setSampleRate(rig.record, 96000.0f);
    rig.record->setBlockSize(rig.record, 37);
    EXPECT_EQ(rig.module->sampleRate(), 96000.0f);
    EXPECT_EQ(rig.module->blockSize(), 37);
}

} // namespace
