// The LV2 plug-in binary of the bundle: a host in the sense of our kit. Each LV2 instance loads its deliverable's
// library from the bundle through the module interface and drives one instance of it.
//
// Port i is the module's pin i. Audio ports stream; control ports are settings, told to the module at the first
// sample of a run when they changed; list ports carry the item value. The bridge drives the module as a host with a
// fixed block size does (the host's maximum or nominal block length, else 1024): it keeps the sample clock across
// runs, calls the routine at offset clock mod block, splits a run that crosses the end of a block, and keeps its own
// buffers between runs, so what a routine reads behind its offset is what was played there. A module therefore sees
// exactly what it sees in vxhost for the same samples and changes, whatever the run lengths. The outputs of a module
// that asked to sleep are held.
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "modules/bound_instance.h"
#include "host_error.h"
#include "modules/instance.h"
#include "modules/module_library.h"
#include "list_ports.h"
#include "port_roles.h"
#include "midi/volt_line.h"
#ifdef VX_LV2_MAIN_BUNDLE
#include "voice_plugin.h"
#endif

namespace {

using namespace vx::host;
using vx::lv2::PluginEntry;

constexpr int32_t kDefaultBlock = 1024;

struct Port {
    const PinInfo* pin = nullptr;
    bool audio = false;        // streams sample by sample; otherwise a control (or list) value
    float* host = nullptr;     // the host's buffer: audio samples, or one control value
    float* buffer = nullptr;   // the module's buffer for a float pin
    float lastControl = NAN;   // the value last told to the module
    int listOffset = 0;        // an integer list port carries item value + offset
    // A control change under way as a short line (volts), on the samples since activation.
    bool ramping = false;
    vx::host::VoltLine ramp;
};

class Bridge {
public:
    Bridge(const vx::lv2::PluginVariant& variant, double rate, const std::string& bundle, int32_t block)
        : block_(block), rate_(rate) {
        const PluginEntry& entry = *variant.entry;
        bound_ = std::make_unique<BoundInstance>(ModuleLibrary::load(bundle + entry.deliverable + ".so"), nullptr,
                                                 static_cast<float>(rate), block_);
        instance_ = &bound_->instance();
        ports_.resize(instance_->pins().size());
        for (const PinInfo& pin : instance_->pins()) {
            Port& port = ports_[pin.index];
            port.pin = &pin;
            if (pin.isList()) {
                if (!vx::lv2::isEnablePin(pin.name.c_str())) port.listOffset = vx::lv2::integerListOffset(pin).value_or(0);
                continue;
            }
            // Audio and CV ports both stream: the host's buffer is copied sample by sample.
            port.audio = vx::lv2::isAudioPort(entry, pin.name.c_str(), pin.isInput(), false) ||
                         vx::lv2::isCvInput(variant, pin.name.c_str());
            port.buffer = bound_->buffer(pin.index);
        }
        bound_->open();
    }

    void connect(uint32_t index, void* data) {
        if (index < ports_.size())
            ports_[index].host = static_cast<float*>(data);
        else if (index == ports_.size())
            smoothing_ = static_cast<float*>(data);
    }

    // A second activation starts over, as hosts do on a transport reset: the clock at 0, every input told again,
    // the module's running state reset.
    void activate() {
        if (activated_) instance_->reset(1);
        activated_ = true;
        started_ = false;
        clock_ = 0;
        position_ = 0;
        absolute_ = 0;
        for (Port& port : ports_) port.ramping = false;
    }

    void run(uint32_t count) {
        // The smoothing control: unconnected (or 0) means exact static changes, as in vxhost.
        const float ms = smoothing_ && std::isfinite(*smoothing_) ? std::clamp(*smoothing_, 0.0f, 1000.0f) : 0.0f;
        smoothingSamples_ = static_cast<int32_t>(std::lround(ms * rate_ / 1000.0));
        for (uint32_t done = 0; done < count;) {
            const int32_t position = position_;
            auto n = static_cast<int32_t>(std::min<uint32_t>(count - done, static_cast<uint32_t>(block_ - position)));
            // A ramp that ends inside the piece splits it there, so its end is told at its exact sample.
            for (const Port& port : ports_)
                if (port.ramping) {
                    const int64_t left = port.ramp.end() - absolute_;
                    if (left > 0 && left < n) n = static_cast<int32_t>(left);
                }
            runPiece(done, position, n, done == 0);
            done += static_cast<uint32_t>(n);
        }
    }

private:
    // n samples at `at` in the host's buffers, at `position` in the module's block.
    void runPiece(uint32_t at, int32_t position, int32_t n, bool runStart) {
        for (Port& port : ports_)
            if (port.pin->isInput() && port.audio && port.host) std::copy_n(port.host + at, n, port.buffer + position);
        // A static value fills its buffer from a change to the end of the block; a new block starts full of it.
        if (position == 0 && started_)
            for (Port& port : ports_)
                if (port.pin->isInput() && !port.audio && !port.pin->isList() && port.host && !port.ramping)
                    std::fill_n(port.buffer, block_, voltsToSample(port.lastControl));
        // A ramp that has reached its end: the value holds, static, from here.
        for (Port& port : ports_)
            if (port.ramping && absolute_ >= port.ramp.end()) {
                port.ramping = false;
                std::fill(port.buffer + position, port.buffer + block_, voltsToSample(port.ramp.to));
                instance_->clearSleep();
                instance_->notify(port.pin->index, VX_PIN_CHANGED, clock_, position);
            }
        if (!started_) {
            // The first run tells the module every input once, in index order.
            started_ = true;
            for (Port& port : ports_) {
                if (!port.pin->isInput()) continue;
                takeControl(port, position);
                instance_->notify(port.pin->index, port.audio ? VX_PIN_STREAMING : VX_PIN_STATIC, clock_, position);
            }
        } else if (runStart) {
            for (Port& port : ports_) {
                if (!port.pin->isInput() || port.audio || !port.host || *port.host == port.lastControl) continue;
                instance_->clearSleep(); // a change wakes a sleeping module
                if (!port.pin->isList() && smoothingSamples_ > 0 && std::isfinite(*port.host)) {
                    // A float control moves as a short linear stream: no click.
                    const double from = port.ramping ? port.ramp.at(absolute_) : port.lastControl;
                    port.ramping = true;
                    port.ramp = {std::isfinite(from) ? from : *port.host, *port.host, absolute_, smoothingSamples_};
                    port.lastControl = *port.host;
                    instance_->notify(port.pin->index, VX_PIN_STREAMING, clock_, position);
                    continue;
                }
                port.ramping = false;
                takeControl(port, position);
                instance_->notify(port.pin->index, VX_PIN_CHANGED, clock_, position);
            }
        }
        for (Port& port : ports_)
            if (port.ramping)
                for (int32_t i = 0; i < n; ++i)
                    port.buffer[position + i] = voltsToSample(port.ramp.at(absolute_ + i));
        if (!instance_->sleeping()) instance_->process(position, n, clock_);
        for (Port& port : ports_)
            if (!port.pin->isInput() && port.host) std::copy_n(port.buffer + position, n, port.host + at);
        clock_ = (clock_ + n) & 0x7fffffff; // the interface's clocks are 31-bit; the block position stays exact
        absolute_ += n;
        position_ = (position_ + n) % block_;
    }

    // Reads a control or list port: volts / 10 into the module's buffer from `position` on, or the item value into
    // its field.
    void takeControl(Port& port, int32_t position) {
        if (!port.host || port.audio) return;
        const float value = *port.host;
        port.lastControl = value;
        if (port.pin->isList()) {
            const float rounded = std::nearbyint(value) - static_cast<float>(port.listOffset);
            const float clamped = std::clamp(rounded, -32768.0f, 32767.0f);
            instance_->setListValue(port.pin->index, static_cast<int16_t>(std::isnan(clamped) ? 0.0f : clamped));
        } else {
            std::fill(port.buffer + position, port.buffer + block_, voltsToSample(value));
        }
    }

    int32_t block_;
    std::unique_ptr<BoundInstance> bound_;
    Instance* instance_ = nullptr;
    std::vector<Port> ports_;
    bool started_ = false;
    bool activated_ = false;
    int32_t clock_ = 0;    // the module's sample clock (it wraps after 2^31 samples, about 12 hours at 48 kHz)
    int32_t position_ = 0; // where the clock lies in the module's block
    int64_t absolute_ = 0; // samples since activation, for ramps
    double rate_;
    float* smoothing_ = nullptr; // the smoothing control (milliseconds)
    int32_t smoothingSamples_ = 0;
};

// The block size the host promises: its maximum block length, else its nominal one, else 1024.
int32_t blockFromOptions(const LV2_Feature* const* features) {
    const LV2_URID_Map* map = nullptr;
    const LV2_Options_Option* options = nullptr;
    for (int i = 0; features && features[i]; ++i) {
        if (std::strcmp(features[i]->URI, LV2_URID__map) == 0) map = static_cast<const LV2_URID_Map*>(features[i]->data);
        if (std::strcmp(features[i]->URI, LV2_OPTIONS__options) == 0)
            options = static_cast<const LV2_Options_Option*>(features[i]->data);
    }
    if (!map || !options) return kDefaultBlock;
    const LV2_URID maximum = map->map(map->handle, LV2_BUF_SIZE__maxBlockLength);
    const LV2_URID nominal = map->map(map->handle, LV2_BUF_SIZE__nominalBlockLength);
    const LV2_URID intType = map->map(map->handle, "http://lv2plug.in/ns/ext/atom#Int");
    int32_t found = 0;
    for (const LV2_Options_Option* o = options; o->key; ++o) {
        if (o->type != intType || o->size != sizeof(int32_t)) continue;
        const int32_t value = *static_cast<const int32_t*>(o->value);
        if (o->key == maximum && value > 0) found = value;
        if (o->key == nominal && value > 0 && found == 0) found = value;
    }
    return found > 0 && found <= 65536 ? found : kDefaultBlock;
}

template <int I>
LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char* bundle, const LV2_Feature* const* features) {
    // A rate of 0, below 0, NaN or beyond a float is no rate a module can be opened at.
    if (!(rate >= 1.0 && rate <= 1.0e7)) return nullptr;
    try {
        return new Bridge(vx::lv2::kVariants[I], rate, bundle ? bundle : "", blockFromOptions(features));
    } catch (...) {
        return nullptr; // a library that cannot be used: the host reports the plug-in as failed
    }
}

void connectPort(LV2_Handle handle, uint32_t port, void* data) { static_cast<Bridge*>(handle)->connect(port, data); }
void activate(LV2_Handle handle) { static_cast<Bridge*>(handle)->activate(); }
void run(LV2_Handle handle, uint32_t count) { static_cast<Bridge*>(handle)->run(count); }
void deactivate(LV2_Handle) {}
void cleanup(LV2_Handle handle) { delete static_cast<Bridge*>(handle); }
const void* extensionData(const char*) { return nullptr; }

template <int I>
constexpr LV2_Descriptor descriptor() {
    return {vx::lv2::kVariants[I].uri(), instantiate<I>, connectPort, activate, run, deactivate, cleanup, extensionData};
}

template <std::size_t... I>
constexpr std::array<LV2_Descriptor, sizeof...(I)> descriptors(std::index_sequence<I...>) {
    return {descriptor<I>()...};
}

// One descriptor per variant, in kVariants' order.
const auto kDescriptors = descriptors(std::make_index_sequence<vx::lv2::kVariantCount>());

} // namespace

extern "C" __attribute__((visibility("default"))) const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    if (index < static_cast<uint32_t>(vx::lv2::kVariantCount)) return &kDescriptors[index];
    // The users' bundle holds the instrument too (VX_LV2_MAIN_BUNDLE); the test suite's fixture bundle does not.
#ifdef VX_LV2_MAIN_BUNDLE
    if (index == static_cast<uint32_t>(vx::lv2::kVariantCount)) return vx::lv2::voiceDescriptor();
#endif
    return nullptr;
}
