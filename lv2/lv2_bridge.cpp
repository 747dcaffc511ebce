// The LV2 plug-in binary of the bundle: a host in the sense of our kit. Each LV2 instance loads its deliverable's
// library from the bundle through the module interface and drives one instance of it.
//
// The ports are plugin_ports.h's list: audio ports stream; control ports are settings mapped to volts, told to the
// module at the first sample of a run when they changed; list ports carry an item. The bridge drives the module as
// a host with a fixed block size does (the host's maximum or nominal block length, else 1024): it keeps the sample
// clock across runs, calls the routine at offset clock mod block, splits a run that crosses the end of a block, and
// keeps its own buffers between runs, so what a routine reads behind its offset is what was played there. A module
// therefore sees exactly what it sees in vxhost for the same samples and changes, whatever the run lengths. The
// outputs of a module that asked to sleep are held.
//
// With smoothing on, a control moves as a ramp and a list switches under a fade (out, the change at the quiet
// point, in); while either is under way the bridge calls the module in pieces of kRampPiece samples, so that a pin
// the module reads once per call moves in steps too small to hear. The bypass crossfades the outputs with the
// first audio input; the guard, when on, comes last.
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
#include "plugin_ports.h"
#include "port_roles.h"
#include "midi/volt_line.h"
#ifdef VX_LV2_MAIN_BUNDLE
#include "voice_plugin.h"
#endif

namespace {

using namespace vx::host;
using vx::lv2::PluginEntry;
using vx::lv2::PortKind;
using vx::lv2::PortSpec;

constexpr int32_t kDefaultBlock = 1024;

struct HostPort {
    PortSpec info;
    float* data = nullptr;  // the host's buffer: audio samples or one control value; null while unconnected
    float fallback = 0.0f;  // what an unconnected control reads
    const float* value() const { return data ? data : &fallback; }
};

// A float input pin: streamed from an audio port, or a control (ramped) plus, in the #cv variants, a CV stream.
struct FloatInput {
    int32_t pin = -1;
    float* buffer = nullptr; // the module's
    int audio = -1, control = -1, cv = -1; // port indices
    double volts = 0.0;      // the control's value in force (the ramp's end while ramping)
    bool ramping = false;
    VoltLine ramp = {};
    bool streams() const { return audio >= 0 || cv >= 0; }
};

struct ListInput {
    int32_t pin = -1;
    int port = -1;
    int16_t applied = 0; // the module's value
    int16_t wanted = 0;  // what the port asks for (applied at the fade's quiet point)
};

struct Output {
    int port = -1;
    int32_t pin = -1;
    float* buffer = nullptr;
    const float* dry = nullptr; // what the bypass passes: the first audio input's buffer, or null for silence
};

class Bridge {
public:
    Bridge(const vx::lv2::PluginVariant& variant, double rate, const std::string& bundle, int32_t block)
        : block_(block), rate_(rate) {
        library_ = ModuleLibrary::load(bundle + variant.entry->deliverable + ".so");
        bindInstance();
        const auto& pins = instance_->pins();
        std::vector<vx::lv2::PortSpec> specs = vx::lv2::portsOf(variant, pins);
        ports_.resize(specs.size());
        std::vector<int> floatOf(pins.size(), -1), listOf(pins.size(), -1);
        for (const PinInfo& pin : pins) {
            if (!pin.isInput()) continue;
            if (pin.isList()) {
                listOf[pin.index] = static_cast<int>(lists_.size());
                lists_.push_back({pin.index, -1, 0, 0});
            } else {
                floatOf[pin.index] = static_cast<int>(floats_.size());
                floats_.push_back({pin.index});
                floats_.back().volts = pin.defaultValue * 10.0;
            }
        }
        for (std::size_t i = 0; i < specs.size(); ++i) {
            HostPort& port = ports_[i];
            port.info = std::move(specs[i]);
            port.fallback = static_cast<float>(port.info.unconnected);
            const int index = static_cast<int>(i);
            switch (port.info.kind) {
            case PortKind::AudioIn:
                floats_[floatOf[port.info.pin]].audio = index;
                if (dryPin_ < 0) dryPin_ = port.info.pin;
                break;
            case PortKind::CvIn: floats_[floatOf[port.info.pin]].cv = index; break;
            case PortKind::Control: floats_[floatOf[port.info.pin]].control = index; break;
            case PortKind::List: lists_[listOf[port.info.pin]].port = index; break;
            case PortKind::AudioOut: outputs_.push_back({index, port.info.pin}); break;
            case PortKind::Smoothing: smoothingPort_ = index; break;
            case PortKind::Bypass: bypassPort_ = index; break;
            case PortKind::Guard: guardPort_ = index; break;
            case PortKind::GuardCount: countPort_ = index; break;
            }
        }
        bindBuffers();
    }

    void connect(uint32_t index, void* data) {
        if (index < ports_.size()) ports_[index].data = static_cast<float*>(data);
    }

    // A second activation starts over, as hosts do on a transport reset: a fresh instance of the module (not every
    // module's reset clears all it keeps, the oscillator's phase for one), the clock at 0, every input told again.
    // activate() is not a real-time call: it may allocate.
    void activate() {
        if (activated_) {
            bindInstance();
            bindBuffers();
        }
        activated_ = true;
        started_ = false;
        clock_ = 0;
        position_ = 0;
        absolute_ = 0;
        guarded_ = 0;
        for (FloatInput& in : floats_) in.ramping = false;
    }

    void run(uint32_t count) {
        if (count == 0) return; // a host's empty run: the controls are taken with the next samples
        // The bridge's controls: unconnected, exact static changes, no bypass and no guard (as vxhost).
        const float ms = control(smoothingPort_, 0.0f);
        smoothingSamples_ = static_cast<int32_t>(std::lround(std::clamp(ms, 0.0f, 1000.0f) * rate_ / 1000.0));
        guardOn_ = control(guardPort_, 0.0f) >= 0.5f;
        const double wet = control(bypassPort_, 1.0f) >= 0.5f ? 1.0 : 0.0;
        if (!started_) {
            start();
            wet_ = {wet, wet, 0, 0};
        } else {
            takeChanges();
            if (wet != wet_.to) wet_ = {wet_.easedAt(absolute_), wet, absolute_, smoothingSamples_};
        }
        for (uint32_t done = 0; done < count;) {
            auto n = static_cast<int32_t>(std::min<uint32_t>(count - done, static_cast<uint32_t>(block_ - position_)));
            if (moving()) {
                // Short pieces, split where a ramp or fade ends, so that each end is told at its exact sample.
                n = std::min(n, vx::lv2::kRampPiece);
                auto splitAt = [&](int64_t end) {
                    if (end > absolute_ && end - absolute_ < n) n = static_cast<int32_t>(end - absolute_);
                };
                for (const FloatInput& in : floats_)
                    if (in.ramping) splitAt(in.ramp.end());
                splitAt(duck_.end());
                splitAt(wet_.end());
            }
            runPiece(done, position_, n);
            done += static_cast<uint32_t>(n);
        }
        if (countPort_ >= 0 && ports_[countPort_].data) *ports_[countPort_].data = static_cast<float>(guarded_);
    }

private:
    // A new instance of the module with its buffers, opened, its lists at their defaults.
    void bindInstance() {
        bound_ = std::make_unique<BoundInstance>(library_, nullptr, static_cast<float>(rate_), block_);
        instance_ = &bound_->instance();
        bound_->open();
    }

    void bindBuffers() {
        for (FloatInput& in : floats_) in.buffer = bound_->buffer(in.pin);
        for (ListInput& list : lists_) list.applied = list.wanted = instance_->listValue(list.pin);
        for (Output& out : outputs_) {
            out.buffer = bound_->buffer(out.pin);
            out.dry = dryPin_ >= 0 ? bound_->buffer(dryPin_) : nullptr;
        }
    }

    float control(int port, float otherwise) const {
        if (port < 0) return otherwise;
        const float v = *ports_[port].value();
        return std::isfinite(v) ? v : otherwise;
    }

    // A control's volts, or nothing for a value that is no number (the control keeps its value).
    bool controlVolts(const FloatInput& in, double& volts) const {
        const HostPort& port = ports_[in.control];
        const float v = *port.value();
        if (!std::isfinite(v)) return false;
        volts = vx::lv2::toVolts(port.info, v, rate_);
        return true;
    }

    bool moving() const {
        if (falling_ || absolute_ < duck_.end() || absolute_ < wet_.end()) return true;
        for (const FloatInput& in : floats_)
            if (in.ramping) return true;
        return false;
    }

    // The first run tells the module every input once, in index order.
    void start() {
        started_ = true;
        falling_ = false;
        duck_ = {1.0, 1.0, 0, 0};
        std::size_t f = 0, l = 0;
        for (const PinInfo& pin : instance_->pins()) {
            if (!pin.isInput()) continue;
            if (pin.isList()) {
                ListInput& list = lists_[l++];
                if (list.port >= 0) {
                    list.applied = list.wanted = vx::lv2::toItem(ports_[list.port].info, *ports_[list.port].value());
                    instance_->setListValue(list.pin, list.applied);
                }
                instance_->notify(pin.index, VX_PIN_STATIC, clock_, 0);
                continue;
            }
            FloatInput& in = floats_[f++];
            if (in.control >= 0) controlVolts(in, in.volts);
            if (!in.streams() && in.control >= 0) std::fill_n(in.buffer, block_, voltsToSample(in.volts));
            instance_->notify(pin.index, in.streams() ? VX_PIN_STREAMING : VX_PIN_STATIC, clock_, 0);
        }
    }

    // Controls and lists that changed since the last run.
    void takeChanges() {
        for (FloatInput& in : floats_) {
            double volts = 0.0;
            if (in.control < 0 || !controlVolts(in, volts) || volts == in.volts) continue;
            instance_->clearSleep(); // a change wakes a sleeping module
            if (smoothingSamples_ > 0) {
                // From where the control is now, ramp or not, to the new value.
                const double from = in.ramping ? in.ramp.easedAt(absolute_) : in.volts;
                if (!in.ramping && !in.streams()) instance_->notify(in.pin, VX_PIN_STREAMING, clock_, position_);
                in.ramping = true;
                in.ramp = {from, volts, absolute_, smoothingSamples_};
                in.volts = volts;
                continue;
            }
            in.ramping = false;
            in.volts = volts;
            if (in.streams()) continue;
            std::fill(in.buffer + position_, in.buffer + block_, voltsToSample(volts));
            instance_->notify(in.pin, VX_PIN_CHANGED, clock_, position_);
        }
        bool switched = false;
        for (ListInput& list : lists_) {
            if (list.port < 0) continue;
            const int16_t item = vx::lv2::toItem(ports_[list.port].info, *ports_[list.port].value());
            if (item == list.wanted) continue;
            list.wanted = item;
            switched = true;
        }
        if (!switched) return;
        instance_->clearSleep();
        const int32_t fall = smoothingSamples_ / 2;
        if (fall == 0) {
            applyLists(position_);
            return;
        }
        // Fade out from wherever the gain is; the lists change at the quiet point (runPiece).
        if (!falling_) duck_ = {duck_.easedAt(absolute_), 0.0, absolute_, fall};
        falling_ = true;
        riseSamples_ = smoothingSamples_ - fall;
    }

    void applyLists(int32_t position) {
        for (ListInput& list : lists_) {
            if (list.wanted == list.applied) continue;
            list.applied = list.wanted;
            instance_->setListValue(list.pin, list.applied);
            instance_->notify(list.pin, VX_PIN_CHANGED, clock_, position);
        }
    }

    // n samples at `at` in the host's buffers, at `position` in the module's block.
    void runPiece(uint32_t at, int32_t position, int32_t n) {
        for (FloatInput& in : floats_) {
            if (in.audio >= 0) {
                const float* host = ports_[in.audio].data;
                if (host)
                    std::copy_n(host + at, n, in.buffer + position);
                else
                    std::fill_n(in.buffer + position, n, 0.0f); // unconnected: silence, not what the buffer held
                continue;
            }
            if (in.cv >= 0) {
                const float* cv = ports_[in.cv].data;
                for (int32_t i = 0; i < n; ++i)
                    in.buffer[position + i] = voltsToSample(in.ramping ? in.ramp.easedAt(absolute_ + i) : in.volts) +
                                              (cv ? cv[at + i] : 0.0f);
                if (in.ramping && absolute_ + n >= in.ramp.end()) in.ramping = false;
                continue;
            }
            if (in.control < 0) continue;
            if (in.ramping && absolute_ >= in.ramp.end()) {
                // The ramp has reached its end: the value holds, static, from here.
                in.ramping = false;
                std::fill(in.buffer + position, in.buffer + block_, voltsToSample(in.volts));
                instance_->clearSleep();
                instance_->notify(in.pin, VX_PIN_CHANGED, clock_, position);
            } else if (in.ramping) {
                for (int32_t i = 0; i < n; ++i) in.buffer[position + i] = voltsToSample(in.ramp.easedAt(absolute_ + i));
            } else if (position == 0) {
                // A static value fills its buffer from a change to the end of the block; a new block starts full of it.
                std::fill_n(in.buffer, block_, voltsToSample(in.volts));
            }
        }
        if (falling_ && absolute_ >= duck_.end()) {
            // The quiet point: the lists change, the outputs fade in.
            falling_ = false;
            applyLists(position);
            duck_ = {0.0, 1.0, absolute_, riseSamples_};
        }
        if (!instance_->sleeping()) instance_->process(position, n, clock_);
        writeOutputs(at, position, n);
        // The interface's clocks are 31-bit (added unsigned: no overflow at the wrap); the block position stays exact.
        clock_ = static_cast<int32_t>((static_cast<uint32_t>(clock_) + n) & 0x7fffffffu);
        absolute_ += n;
        position_ = (position_ + n) % block_;
    }

    void writeOutputs(uint32_t at, int32_t position, int32_t n) {
        const bool plain = duck_.easedAt(absolute_) == 1.0 && duck_.easedAt(absolute_ + n) == 1.0 && !falling_;
        const bool steady = absolute_ >= wet_.end();
        for (const Output& out : outputs_) {
            float* host = ports_[out.port].data;
            if (!host) continue;
            host += at;
            const float* wetSamples = out.buffer + position;
            const float* drySamples = out.dry ? out.dry + position : nullptr;
            if (plain && steady && wet_.to == 1.0) {
                std::copy_n(wetSamples, n, host);
            } else if (steady && wet_.to == 0.0) {
                if (drySamples)
                    std::copy_n(drySamples, n, host);
                else
                    std::fill_n(host, n, 0.0f);
            } else {
                for (int32_t i = 0; i < n; ++i) {
                    const double w = wet_.easedAt(absolute_ + i), g = duck_.easedAt(absolute_ + i);
                    const double dry = drySamples && w < 1.0 ? (1.0 - w) * drySamples[i] : 0.0;
                    host[i] = static_cast<float>((w * g == 0.0 ? 0.0 : w * g * wetSamples[i]) + dry);
                }
            }
            if (guardOn_) guard(host, n);
        }
    }

    // The output guard: within the ceiling, and a number.
    void guard(float* samples, int32_t n) {
        const float ceiling = vx::lv2::kGuardCeiling;
        for (int32_t i = 0; i < n; ++i) {
            const float v = samples[i];
            const float kept = std::isfinite(v) ? std::clamp(v, -ceiling, ceiling) : 0.0f;
            guarded_ += kept != v || std::isnan(v) ? 1 : 0;
            samples[i] = kept;
        }
    }

    int32_t block_;
    std::shared_ptr<ModuleLibrary> library_;
    std::unique_ptr<BoundInstance> bound_;
    Instance* instance_ = nullptr;
    std::vector<HostPort> ports_;
    std::vector<FloatInput> floats_;
    std::vector<ListInput> lists_;
    std::vector<Output> outputs_;
    int32_t dryPin_ = -1; // the first audio input: what the bypass passes
    int smoothingPort_ = -1, bypassPort_ = -1, guardPort_ = -1, countPort_ = -1;
    bool started_ = false;
    bool activated_ = false;
    int32_t clock_ = 0;    // the module's sample clock (it wraps after 2^31 samples, about 12 hours at 48 kHz)
    int32_t position_ = 0; // where the clock lies in the module's block
    int64_t absolute_ = 0; // samples since activation, for ramps and fades
    double rate_;
    int32_t smoothingSamples_ = 0;
    bool guardOn_ = false;
    int64_t guarded_ = 0;
    // The fade of a list switch: falling to the quiet point while lists wait, then rising over riseSamples_.
    VoltLine duck_{1.0, 1.0, 0, 0};
    bool falling_ = false;
    int32_t riseSamples_ = 0;
    VoltLine wet_{1.0, 1.0, 0, 0}; // 1: the module's outputs; 0: bypassed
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
