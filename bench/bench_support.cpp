#include "bench_support.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "modules/module_library.h"

namespace vx::bench {

namespace {

struct Entry {
    std::string name;
    std::string yardstick;
    std::string peer;
};

std::vector<Entry>& entries() {
    static std::vector<Entry> list;
    return list;
}

// Median of `values` (not empty) and their spread, (max - min) / median.
std::pair<double, double> medianAndSpread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
    return {median, median > 0.0 ? (values.back() - values.front()) / median : 0.0};
}

// Collects each benchmark's repetitions (CPU time per sample, and its report_ counters) while the console reporter
// prints the aggregates as usual, then prints the tab-separated summary: the median of the repetitions and their
// spread. CPU time holds better than wall time on a shared machine (a thread waiting for a core is not counted),
// and with the repetitions interleaved in shuffled order (make bench) a slow spell of the machine spreads over
// every benchmark instead of landing on one.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Aggregate) shown.push_back(run);
        ConsoleReporter::ReportRuns(shown.empty() ? runs : shown);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type == Run::RT_Aggregate) continue;
            const std::string name = run.run_name.function_name;
            // A row may report a figure of its own without counting samples (set-up times).
            for (const auto& [counter, value] : run.counters)
                if (counter.rfind("report_", 0) == 0) reports_[name + "\t" + counter.substr(7)].push_back(value.value);
            auto samples = run.counters.find("samples");
            if (samples == run.counters.end() || samples->second.value <= 0) continue;
            const double seconds = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            perSample_[name].push_back(seconds * 1.0e9 / samples->second.value);
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::map<std::string, std::pair<double, double>> median;
        for (const auto& [name, values] : perSample_) median[name] = medianAndSpread(values);
        std::printf("\nbenchmark\tns/sample\tyardstick\tratio to yardstick\tpeer\tratio to peer\tspread\n");
        for (const Entry& e : entries()) {
            for (const char* suffix : {"", "@ftz"}) {
                const std::string name = e.name + suffix;
                auto found = median.find(name);
                if (found == median.end()) continue;
                std::printf("%s\t%.4f", name.c_str(), found->second.first);
                for (const std::string& other : {e.yardstick, e.peer}) {
                    if (other.empty()) {
                        std::printf("\t-\t-");
                        continue;
                    }
                    // A peer is compared by the faster of its builds (the modules' flags, or -O2).
                    std::string best = other + suffix;
                    auto base = median.find(best);
                    if (other == e.peer) {
                        auto o2 = median.find(other + "@O2" + suffix);
                        if (o2 != median.end() && (base == median.end() || o2->second.first < base->second.first)) {
                            base = o2;
                            best = other + "@O2" + suffix;
                        }
                    }
                    if (base == median.end())
                        std::printf("\t-\t-");
                    else
                        std::printf("\t%s\t%.3f", best.c_str(), found->second.first / base->second.first);
                }
                std::printf("\t%.1f%%\n", 100.0 * found->second.second);
            }
        }
        for (const auto& [what, values] : reports_) {
            const auto [value, spread] = medianAndSpread(values);
            std::printf("%s\t%.1f\t%.1f%%\n", what.c_str(), value, 100.0 * spread);
        }
    }

private:
    std::map<std::string, std::vector<double>> perSample_;
    std::map<std::string, std::vector<double>> reports_;
};

} // namespace

void registerBenchmark(const std::string& name, const std::string& yardstick, void (*run)(benchmark::State&),
                       const std::string& peer, bool wallTime) {
    entries().push_back({name, yardstick, peer});
    auto* plain = benchmark::RegisterBenchmark(name.c_str(), run)->Unit(benchmark::kMicrosecond);
    auto* ftz = benchmark::RegisterBenchmark((name + "@ftz").c_str(), [run](benchmark::State& state) {
        const unsigned saved = _mm_getcsr();
        _mm_setcsr(saved | 0x8040); // flush to zero, denormals are zero
        run(state);
        _mm_setcsr(saved);
    })->Unit(benchmark::kMicrosecond);
    if (wallTime) {
        plain->UseRealTime();
        ftz->UseRealTime();
    }
}

ModuleBench::ModuleBench(const std::string& deliverable) {
    static std::map<std::string, std::shared_ptr<host::ModuleLibrary>> libraries;
    auto& library = libraries[deliverable];
    if (!library) library = host::ModuleLibrary::load(std::string(VX_BENCH_MODULE_DIR) + "/" + deliverable + ".so");
    // Staggered buffers, so that no two start 4 KiB apart (see the copy yardstick).
    bound_ = std::make_unique<host::BoundInstance>(library, this, kRate, kBlock, host::BufferLayout{0, true, true});
    bound_->open();
}

std::vector<float>& ModuleBench::buffer(const std::string& pin) { return bound_->storage(instance().pinIndex(pin)); }

void ModuleBench::set(const std::string& pin, const std::vector<float>& values) {
    std::vector<float>& b = buffer(pin);
    std::copy_n(values.begin(), std::min(values.size(), b.size()), b.begin());
}

void ModuleBench::set(const std::string& pin, float value) {
    std::vector<float>& b = buffer(pin);
    std::fill(b.begin(), b.end(), value);
}

void ModuleBench::setList(const std::string& pin, int16_t value) {
    instance().setListValue(instance().pinIndex(pin), value);
}

void ModuleBench::notifyAll(const std::vector<std::string>& streaming) {
    for (const host::PinInfo& pin : instance().pins()) {
        if (!pin.isInput()) continue;
        bool streams = false;
        for (const std::string& name : streaming) streams = streams || name == pin.name;
        instance().notify(pin.index, streams ? VX_PIN_STREAMING : VX_PIN_STATIC, 0, 0);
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
