// The oscillator's Module built into the test itself, driven through its own host record like a host would, with
// a look at its fields: for the tables, the routine selection and the sync details that the output alone does
// not show.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modules/instance.h"
#include "osc_module.h"

namespace vx::osc {

// Of either build (Module, HqModule).
struct ModuleInspector {
    template <class M>
    static double& phase(M& m) { return m.phase; }
    template <class M>
    static double phaseIncrement(const M& m) { return m.phaseIncrement; }
    template <class M>
    static uint32_t harmonicsA(const M& m) { return m.harmonicsA; }
    template <class M>
    static float freqLimitHz(const M& m) { return m.freqLimitHz; }
    template <class M>
    static float lastSync(const M& m) { return m.lastSync; }
    template <class M>
    static const float* tableA(const M& m) { return m.tableA; }
    template <class M>
    static typename M::Routine innerProcess(const M& m) { return m.innerProcess; }
    template <class M>
    static int32_t harmonicCount(const M& m, float p0) { return m.computeHarmonicCount(p0); }
    template <class M>
    static bool installed(const M& m, typename M::Routine r) { return m.isRoutine(r); }
};

} // namespace vx::osc

namespace vx::test {

// One in-process oscillator of build M (osc::Module or osc::HqModule) with a buffer per float pin. `tablesFromHost`
// false makes every set request fail, as from a host that has no named memory.
template <class M>
class BasicDirectOsc {
public:
    explicit BasicDirectOsc(int32_t blockSize = 64, float sampleRate = 44100.0f, bool tablesFromHost = true);
    ~BasicDirectOsc();

    M& module() { return *module_; }
    std::vector<float>& buffer(osc::Pin pin) { return buffers_.at(pin); }
    void fill(osc::Pin pin, float value) { std::fill(buffers_.at(pin).begin(), buffers_.at(pin).end(), value); }
    void setList(osc::Pin pin, int16_t value);
    // Every input at clock 0 in index order; `streaming` lists the float inputs notified as streaming.
    void notifyAll(const std::vector<osc::Pin>& streaming = {});
    void notify(osc::Pin pin, int32_t state, int32_t clock = 0, int32_t offset = 0);
    void process(int32_t offset, int32_t count, int32_t clock = 0);
    bool installed(typename M::Routine r) const { return osc::ModuleInspector::installed(*module_, r); }

    int32_t lastOutputState = 0;
    int32_t sleepRequests = 0;

private:
    static void outputState(void*, int32_t, int32_t, int32_t);
    static void sleep(void*);
    static int32_t table(void*, const char*, float**, int32_t, float);

    VxHostServices services_{};
    bool tablesFromHost_;
    M* module_;
    std::vector<host::PinInfo> pins_;
    std::vector<std::vector<float>> buffers_;
};

using DirectOsc = BasicDirectOsc<osc::Module>;
extern template class BasicDirectOsc<osc::Module>;
extern template class BasicDirectOsc<osc::HqModule>;

} // namespace vx::test
