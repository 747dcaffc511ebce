// The oscillator's Module built into the test itself, driven through its own host record like a host would, with
// a look at its fields: for the tables, the routine selection and the sync details that the output alone does
// not show.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "instance.h"
#include "osc_module.h"

namespace vx::osc {

struct ModuleInspector {
    static double& phase(Module& m) { return m.phase; }
    static double phaseIncrement(const Module& m) { return m.phaseIncrement; }
    static uint32_t harmonicsA(const Module& m) { return m.harmonicsA; }
    static float freqLimitHz(const Module& m) { return m.freqLimitHz; }
    static float lastSync(const Module& m) { return m.lastSync; }
    static const float* tableA(const Module& m) { return m.tableA; }
    static Module::Routine innerProcess(const Module& m) { return m.innerProcess; }
    static int32_t harmonicCount(const Module& m, float p0) { return m.computeHarmonicCount(p0); }
    static bool installed(const Module& m, Module::Routine r) { return m.isRoutine(r); }
};

} // namespace vx::osc

namespace vx::test {

// One in-process oscillator with a buffer per float pin. `tablesFromHost` false makes every set request fail, as
// from a host that has no named memory.
class DirectOsc {
public:
    explicit DirectOsc(int32_t blockSize = 64, float sampleRate = 44100.0f, bool tablesFromHost = true);
    ~DirectOsc();

    osc::Module& module() { return *module_; }
    std::vector<float>& buffer(osc::Pin pin) { return buffers_.at(pin); }
    void fill(osc::Pin pin, float value) { std::fill(buffers_.at(pin).begin(), buffers_.at(pin).end(), value); }
    void setList(osc::Pin pin, int16_t value);
    // Every input at clock 0 in index order; `streaming` lists the float inputs notified as streaming.
    void notifyAll(const std::vector<osc::Pin>& streaming = {});
    void notify(osc::Pin pin, int32_t state, int32_t clock = 0, int32_t offset = 0);
    void process(int32_t offset, int32_t count, int32_t clock = 0);
    bool installed(osc::Module::Routine r) const { return osc::ModuleInspector::installed(*module_, r); }

    int32_t lastOutputState = 0;
    int32_t sleepRequests = 0;

private:
    static void outputState(void*, int32_t, int32_t, int32_t);
    static void sleep(void*);
    static int32_t table(void*, const char*, float**, int32_t, float);

    VxHostServices services_{};
    bool tablesFromHost_;
    osc::Module* module_;
    std::vector<host::PinInfo> pins_;
    std::vector<std::vector<float>> buffers_;
};

} // namespace vx::test
