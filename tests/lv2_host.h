// A minimal LV2 host for the tests: the bridge's descriptor, instantiated and run by hand.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <numbers>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace vx::test {

inline const std::string kFolder = VX_TEST_LV2_FOLDER;

class BridgeHost {
public:
    // `worker`: offers the host's worker (work:schedule); what the plug-in schedules runs at runWork().
    explicit BridgeHost(const char* uri, double rate = 44100.0, bool worker = false) {
        handle_ = dlopen((kFolder + "/vx-modules.lv2/vx_lv2_bridge.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(handle_, nullptr) << dlerror();
        auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(handle_, "lv2_descriptor"));
        for (uint32_t i = 0; entry && entry(i); ++i)
            if (std::string(entry(i)->URI) == uri) descriptor_ = entry(i);
        EXPECT_NE(descriptor_, nullptr) << uri;
        map_.handle = this;
        map_.map = [](LV2_URID_Map_Handle handle, const char* uri) -> LV2_URID {
            auto& uris = static_cast<BridgeHost*>(handle)->uris_;
            return uris.emplace(uri, static_cast<LV2_URID>(uris.size() + 1)).first->second;
        };
        log_.handle = this;
        log_.printf = &BridgeHost::logPrintf;
        schedule_.handle = this;
        schedule_.schedule_work = [](LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data) {
            const auto* bytes = static_cast<const uint8_t*>(data);
            static_cast<BridgeHost*>(handle)->work_.emplace_back(bytes, bytes + size);
            return LV2_WORKER_SUCCESS;
        };
        const LV2_Feature mapFeature = {LV2_URID__map, &map_};
        const LV2_Feature logFeature = {LV2_LOG__log, &log_};
        const LV2_Feature workerFeature = {LV2_WORKER__schedule, &schedule_};
        const LV2_Feature* features[] = {&mapFeature, &logFeature, worker ? &workerFeature : nullptr, nullptr};
        instance_ = descriptor_->instantiate(descriptor_, rate, (kFolder + "/vx-modules.lv2/").c_str(), features);
        if (rate >= 1.0) {
            EXPECT_NE(instance_, nullptr);
        }
    }
    ~BridgeHost() {
        if (instance_) descriptor_->cleanup(instance_);
        if (handle_) dlclose(handle_);
    }
    void connect(uint32_t port, void* data) { descriptor_->connect_port(instance_, port, data); }
    void run(uint32_t n) { descriptor_->run(instance_, n); }
    void activate() { descriptor_->activate(instance_); }
    void deactivate() { descriptor_->deactivate(instance_); }
    bool valid() const { return instance_ != nullptr; }
    LV2_URID urid(const char* uri) { return map_.map(map_.handle, uri); }
    const std::string& logged() const { return logged_; } // what the plug-in told the host's log
    // Runs what the plug-in scheduled, as the host's worker thread would; answers how many.
    std::size_t runWork() {
        const std::size_t count = work_.size();
        work(std::exchange(work_, {}));
        return count;
    }
    // Runs what the plug-in scheduled on a thread of its own, beside the runs that follow, as a host's worker
    // does; answers that thread (not joinable when nothing was scheduled).
    std::thread runWorkBeside() {
        if (work_.empty()) return {};
        return std::thread([this, items = std::exchange(work_, {})] { work(items); });
    }

private:
    void work(const std::vector<std::vector<uint8_t>>& items) {
        const auto* worker = static_cast<const LV2_Worker_Interface*>(descriptor_->extension_data(LV2_WORKER__interface));
        EXPECT_NE(worker, nullptr);
        for (const std::vector<uint8_t>& item : items)
            if (worker) worker->work(instance_, nullptr, nullptr, static_cast<uint32_t>(item.size()), item.data());
    }
    static int logPrintf(LV2_Log_Handle handle, LV2_URID, const char* format, ...) {
        va_list arguments;
        va_start(arguments, format);
        char text[512];
        const int size = std::vsnprintf(text, sizeof text, format, arguments);
        va_end(arguments);
        static_cast<BridgeHost*>(handle)->logged_ += text;
        return size;
    }

    void* handle_ = nullptr;
    const LV2_Descriptor* descriptor_ = nullptr;
    LV2_Handle instance_ = nullptr;
    LV2_URID_Map map_{};
    LV2_Log_Log log_{};
    LV2_Worker_Schedule schedule_{};
    std::vector<std::vector<uint8_t>> work_;
    std::map<std::string, LV2_URID> uris_;
    std::string logged_;
};

// What vxhost renders of a patch: its output channels (the test fails if it does not render).
inline std::vector<std::vector<float>> renderWithVxhost(const nlohmann::json& patch) {
    TempFolder temp;
    temp.write("p.json", patch.dump());
    const CommandResult rendered = runVxhost("render '" + temp.file("p.json") + "' -o '" + temp.file("p.wav") + "'");
    EXPECT_EQ(rendered.exitCode, 0) << rendered.output;
    return rendered.exitCode == 0 ? readWavChannels(temp.file("p.wav")) : std::vector<std::vector<float>>{};
}

// The click of a change: the peak, in dBFS, of `x` high-passed at 5 kHz (two second-order Butterworth sections)
// over [from, to). The signals of the click tests lie below 500 Hz, so what passes is the step.
inline double clickDb(const std::vector<float>& x, int from, int to, double rate = 48000.0) {
    const double w = 2.0 * std::numbers::pi * 5000.0 / rate, alpha = std::sin(w) / std::numbers::sqrt2; // Q = 1/sqrt(2)
    const double cw = std::cos(w), a0 = 1.0 + alpha;
    const double b0 = (1.0 + cw) / 2.0 / a0, b1 = -(1.0 + cw) / a0, b2 = b0, a1 = -2.0 * cw / a0, a2 = (1.0 - alpha) / a0;
    std::vector<double> y(x.begin(), x.end());
    for (int section = 0; section < 2; ++section) {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (double& v : y) {
            const double out = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1, x1 = v, y2 = y1, y1 = out, v = out;
        }
    }
    double peak = 1e-12;
    for (int i = from; i < to; ++i) peak = std::max(peak, std::fabs(y[i]));
    return 20.0 * std::log10(peak);
}

} // namespace vx::test
