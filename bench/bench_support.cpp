#include "bench_support.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "module_library.h"

namespace vx::bench {

namespace {

struct Entry {
    std::string name;
    std::string yardstick;
};

std::vector<Entry>& entries() {
    static std::vector<Entry> list;
    return list;
}

// Collects each benchmark's time per sample (the median when repetitions are asked for) while the console
// reporter prints as usual, then prints the tab-separated summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            if (aggregate && run.aggregate_name != "median") continue;
            auto samples = run.counters.find("samples");
            if (samples == run.counters.end() || samples->second.value <= 0) continue;
            const double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            const double nsPerSample = seconds * 1.0e9 / samples->second.value;
            const std::string name = run.run_name.function_name;
            if (aggregate || !medians_.count(name)) perSample_[name] = nsPerSample;
            if (aggregate) medians_[name] = true;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nbenchmark\tns/sample\tyardstick\tratio\n");
        for (const Entry& e : entries()) {
            auto found = perSample_.find(e.name);
            if (found == perSample_.end()) continue;
            auto base = perSample_.find(e.yardstick);
            if (e.yardstick.empty() || base == perSample_.end() || e.yardstick == e.name)
                std::printf("%s\t%.4f\t-\t-\n", e.name.c_str(), found->second);
            else
                std::printf("%s\t%.4f\t%s\t%.2f\n", e.name.c_str(), found->second, e.yardstick.c_str(),
                            found->second / base->second);
        }
    }

private:
    std::map<std::string, double> perSample_;
    std::map<std::string, bool> medians_;
};

} // namespace

void registerBenchmark(const std::string& name, const std::string& yardstick, void (*run)(benchmark::State&)) {
    entries().push_back({name, yardstick});
    benchmark::RegisterBenchmark(name.c_str(), run)->Unit(benchmark::kMicrosecond);
}

ModuleBench::ModuleBench(const std::string& deliverable) {
    static std::map<std::string, std::shared_ptr<host::ModuleLibrary>> libraries;
    auto& library = libraries[deliverable];
    if (!library) library = host::ModuleLibrary::load(std::string(VX_BENCH_MODULE_DIR) + "/" + deliverable + ".so");
    instance_ = std::make_unique<host::Instance>(library, this);
    instance_->setSampleRate(kRate);
    instance_->setBlockSize(kBlock);
    buffers_.resize(instance_->pins().size());
    for (const host::PinInfo& pin : instance_->pins()) {
        if (pin.isList()) continue;
        buffers_[pin.index].assign(kBlock, pin.isInput() ? static_cast<float>(pin.defaultValue) : 0.0f);
        instance_->bindBuffer(pin.index, buffers_[pin.index].data());
    }
    instance_->open();
    for (const host::PinInfo& pin : instance_->pins())
        if (pin.isList()) instance_->setListValue(pin.index, static_cast<int16_t>(pin.defaultValue));
}

std::vector<float>& ModuleBench::buffer(const std::string& pin) { return buffers_.at(instance_->pinIndex(pin)); }

void ModuleBench::set(const std::string& pin, const std::vector<float>& values) {
    std::vector<float>& b = buffer(pin);
    std::copy_n(values.begin(), std::min(values.size(), b.size()), b.begin());
}

void ModuleBench::set(const std::string& pin, float value) {
    std::vector<float>& b = buffer(pin);
    std::fill(b.begin(), b.end(), value);
}

void ModuleBench::setList(const std::string& pin, int16_t value) {
    instance_->setListValue(instance_->pinIndex(pin), value);
}

void ModuleBench::notifyAll(const std::vector<std::string>& streaming) {
    for (const host::PinInfo& pin : instance_->pins()) {
        if (!pin.isInput()) continue;
        bool streams = false;
        for (const std::string& name : streaming) streams = streams || name == pin.name;
        instance_->notify(pin.index, streams ? VX_PIN_STREAMING : VX_PIN_STATIC, 0, 0);
    }
}

std::vector<float> noise(std::size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> values(count);
    for (float& v : values) v = uniform(random);
    return values;
}

int runAll(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace vx::bench
