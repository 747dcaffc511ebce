// The bridge as a musician meets it in a DAW: its bypass, its smoothing of every control (clicks measured as the
// high-passed peak around a change), the musician's controls against vxhost at the equivalent volts, the output
// guard, the CV inputs added to their controls, and a defined output in every order a host may call it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>

#include <nlohmann/json.hpp>

#include "lv2_host.h"
#include "plugin_ports.h"
#include "port_roles.h"
#include "test_support.h"

namespace vx::test {
namespace {

constexpr double kRate = 48000.0;

const lv2::PluginVariant& variantOf(const std::string& uri) {
    for (const lv2::PluginVariant& v : lv2::kVariants)
        if (uri == v.uri()) return v;
    ADD_FAILURE() << "no plug-in " << uri;
    return lv2::kVariants[0];
}

// A plug-in driven by port symbol: every control at its Turtle default (as a DAW inserts it), audio inputs from
// given signals, `play` in runs of a period with a hook before each run.
class PortRig {
public:
    explicit PortRig(const std::string& uri, double rate = kRate)
        : variant_(variantOf(uri)), rig_(variant_.entry->deliverable), host_(uri.c_str(), rate) {
        ports_ = lv2::portsOf(variant_, rig_.instance().pins());
        values_.resize(ports_.size());
        for (std::size_t i = 0; i < ports_.size(); ++i) values_[i] = static_cast<float>(ports_[i].defaultValue);
    }

    float& operator[](const std::string& symbol) {
        for (std::size_t i = 0; i < ports_.size(); ++i)
            if (ports_[i].symbol == symbol) return values_[i];
        ADD_FAILURE() << "no port " << symbol;
        return values_[0];
    }
    int count(lv2::PortKind kind) const {
        return static_cast<int>(std::count_if(ports_.begin(), ports_.end(), [&](const auto& p) { return p.kind == kind; }));
    }
    BridgeHost& host() { return host_; }
    const std::vector<lv2::PortSpec>& ports() const { return ports_; }

    // Plays `total` samples in runs of `period`; input k is inputs[k] (the plug-in's audio inputs in port order).
    std::vector<std::vector<float>> play(const std::vector<std::vector<float>>& inputs, int total, int period,
                                         const std::function<void(int sample)>& beforeRun = {}) {
        std::vector<std::vector<float>> outputs(count(lv2::PortKind::AudioOut), std::vector<float>(total, NAN));
        host_.activate();
        for (int at = 0; at < total; at += period) {
            if (beforeRun) beforeRun(at);
            int in = 0, out = 0;
            for (std::size_t i = 0; i < ports_.size(); ++i) {
                void* data = &values_[i];
                if (ports_[i].kind == lv2::PortKind::AudioIn || ports_[i].kind == lv2::PortKind::CvIn)
                    data = const_cast<float*>(inputs.at(in++).data()) + at;
                if (ports_[i].kind == lv2::PortKind::AudioOut) data = outputs[out++].data() + at;
                host_.connect(static_cast<uint32_t>(i), data);
            }
            host_.run(static_cast<uint32_t>(std::min(period, total - at)));
        }
        return outputs;
    }

private:
    const lv2::PluginVariant& variant_;
    Rig rig_;
    BridgeHost host_;
    std::vector<lv2::PortSpec> ports_;
    std::vector<float> values_;
};

std::vector<float> sine(double hz, float amplitude, int n) {
    std::vector<float> s(n);
    for (int i = 0; i < n; ++i) s[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * i / kRate));
    return s;
}

// Every control of every musician's plug-in moved in the middle of a 256-frame run period: with smoothing (10 ms)
// the high-passed peak around the change stays below -60 dBFS. Without smoothing the same change is printed
// beside it (the README's figures), and the measurement is shown to see a step where there is one.
TEST(Lv2Bridge, NoControlClicksWhenMovedWithSmoothing) {
    struct Case {
        const char* uri;
        const char* symbol;
        float from, to;
        std::vector<std::pair<const char*, float>> setting; // besides the defaults
        double limit = -60.0; // dBFS with smoothing
    };
    const std::vector<std::pair<const char*, float>> lowFilter = {{"cutoff", 300}, {"resonance", 60}};
    const std::vector<std::pair<const char*, float>> pureOsc = {{"pitch", 45}, {"harmonics_a", 1}, {"harmonics_b", 1}};
    const std::vector<Case> cases = {
        // Read once per call: it moves in 16-sample pieces (-96 dBFS); in whole 256-frame runs it was -77.
        {"urn:vx-modules:filter", "resonance", 0, 95, {{"stages", 4}}, -85.0},
        {"urn:vx-modules:filter", "cutoff", 300, 150, lowFilter},
        {"urn:vx-modules:filter", "stages", 2, 6, lowFilter},
        {"urn:vx-modules:filter", "response", 0, 2, lowFilter},
        {"urn:vx-modules:filter", "balancing", 0, 1, lowFilter},
        {"urn:vx-modules:filter", "active", 1, 0, lowFilter},
        {"urn:vx-modules:filter", "enabled", 1, 0, lowFilter},
        {"urn:vx-modules:pan", "law", 0, 1, {{"pan", 60}}},
        {"urn:vx-modules:pan", "pan", -100, 100, {}},
        {"urn:vx-modules:pan", "volume", 0, -20, {}},
        {"urn:vx-modules:pan", "enabled", 1, 0, {{"pan", 60}}},
        {"urn:vx-modules:mixer", "mix", 0, 100, {}},
        {"urn:vx-modules:mixer", "law", 0, 1, {{"mix", 25}}},
        {"urn:vx-modules:mixer", "active", 1, 0, {}},
        {"urn:vx-modules:mixer", "enabled", 1, 0, {{"mix", 70}}},
        {"urn:vx-modules:oscillator", "waveform_a", 0, 6, pureOsc},
        {"urn:vx-modules:oscillator", "wave_mode", 0, 1, pureOsc},
        {"urn:vx-modules:oscillator", "shape", 0, 50, pureOsc},
        {"urn:vx-modules:oscillator", "pitch", 45, 47, pureOsc},
        {"urn:vx-modules:oscillator", "active", 1, 0, pureOsc},
        {"urn:vx-modules:oscillator", "enabled", 1, 0, pureOsc},
        {"urn:vx-modules:oscillator_hq", "waveform_a", 0, 6, pureOsc},
    };
    const int total = 9600, period = 256, change = 18 * period; // the change in the run from sample 4608 on
    const std::vector<float> a = sine(110.0, 0.5f, total), b = sine(165.0, 0.3f, total);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.uri) + " " + c.symbol);
        double figures[2] = {};
        for (int smoothed = 0; smoothed < 2; ++smoothed) {
            PortRig plugin(c.uri);
            for (const auto& [symbol, value] : c.setting) plugin[symbol] = value;
            plugin[c.symbol] = c.from;
            plugin[lv2::kSmoothingSymbol] = smoothed ? 10.0f : 0.0f;
            const auto out = plugin.play({a, b}, total, period, [&](int at) {
                if (at == change) plugin[c.symbol] = c.to;
            });
            double worst = -200.0, before = -200.0;
            for (const auto& channel : out) {
                worst = std::max(worst, clickDb(channel, change - 64, change + 1500));
                before = std::max(before, clickDb(channel, 2000, change - 64));
            }
            ASSERT_LT(before, -80.0) << "the signal itself passes the high-pass: no measurement";
            figures[smoothed] = worst;
        }
        std::printf("click %s %s: %.1f dBFS smoothed, %.1f dBFS at once\n", c.uri, c.symbol, figures[1], figures[0]);
        EXPECT_LT(figures[1], c.limit) << "a click with smoothing";
    }
}

// The bypass passes the input: after the crossfade the filter's output is its input, the panner's two outputs are
// its input, the mixer's is Signal A and the oscillator is silent; at smoothing 0 from the first sample of the run.
TEST(Lv2Bridge, BypassPassesTheInput) {
    struct Case {
        const char* uri;
        int dryInput; // -1: silence
    };
    const std::vector<Case> cases = {{"urn:vx-modules:filter", 0},     {"urn:vx-modules:pan", 0},
                                     {"urn:vx-modules:mixer", 0},      {"urn:vx-modules:oscillator", -1},
                                     {"urn:vx-modules:svar_filter_cascade", 0}, {"urn:vx-modules:x_mix", 0}};
    const int total = 4096, period = 256, change = 1024;
    const std::vector<float> a = sine(110.0, 0.5f, total), b = sine(165.0, 0.3f, total);
    for (const Case& c : cases) {
        for (float ms : {0.0f, 10.0f}) {
            SCOPED_TRACE(std::string(c.uri) + " smoothing " + std::to_string(ms));
            PortRig plugin(c.uri);
            plugin[lv2::kSmoothingSymbol] = ms;
            const auto out = plugin.play({a, b}, total, period, [&](int at) {
                if (at == change) plugin["enabled"] = 0.0f;
            });
            const int passed = change + static_cast<int>(ms * kRate / 1000.0);
            for (const auto& channel : out)
                for (int i = passed; i < total; ++i)
                    ASSERT_EQ(channel[i], c.dryInput < 0 ? 0.0f : a[i]) << "sample " << i;
        }
    }
}

// Each musician's control against vxhost rendering the module with its pins at the equivalent volts and items,
// worked out here from the musicians' units: cutoff Hz to the coefficient at the running rate, notes to 1 V per
// octave from 5 V at A4, dB to the linear volume, percent to the pin's volts.
TEST(Lv2Bridge, MusiciansControlsAreTheModulesPinsAtTheEquivalentVolts) {
    const double rate = 48000.0;
    auto cutoff = [&](double hz) { return 20.0 * std::sin(std::numbers::pi * hz / rate); };
    struct Case {
        const char* uri;
        std::vector<std::pair<const char*, float>> controls;
        nlohmann::json pins; // the same setting as the module's pins
    };
    const std::vector<Case> cases = {
        {"urn:vx-modules:filter", {},
         {{"Cutoff (0-10v coeff)", cutoff(1000)}, {"Res 0-10v", 0.0}, {"Filter Choice", "Lpf"}, {"Cascade", 1},
          {"Res Balancing", "Auto"}, {"Active", "ON"}}},
        {"urn:vx-modules:filter",
         {{"cutoff", 2500}, {"resonance", 70}, {"response", 2}, {"stages", 3}, {"balancing", 1}},
         {{"Cutoff (0-10v coeff)", cutoff(2500)}, {"Res 0-10v", 7.0}, {"Filter Choice", "Bpf"}, {"Cascade", 2},
          {"Res Balancing", "Manual"}, {"Active", "ON"}}},
        {"urn:vx-modules:filter", {{"cutoff", 12000}}, // above the stable band: held at its top
         {{"Cutoff (0-10v coeff)", 10.0}, {"Filter Choice", "Lpf"}, {"Cascade", 1}, {"Res Balancing", "Auto"}, {"Active", "ON"}}},
        {"urn:vx-modules:filter", {{"active", 0}},
         {{"Cutoff (0-10v coeff)", cutoff(1000)}, {"Filter Choice", "Lpf"}, {"Cascade", 1}, {"Active", "OFF"}}},
        {"urn:vx-modules:pan", {}, {{"Volume", 10.0}, {"Pan +/-5", 0.0}, {"Pan_Mode", "Balanced"}}},
        {"urn:vx-modules:pan", {{"volume", -12}, {"pan", -40}, {"law", 3}},
         {{"Volume", 10.0 * std::pow(10.0, -12.0 / 20.0)}, {"Pan +/-5", -2.0}, {"Pan_Mode", "Peak2"}}},
        {"urn:vx-modules:pan", {{"volume", -70}}, {{"Volume", 0.0}, {"Pan +/-5", 0.0}, {"Pan_Mode", "Balanced"}}},
        {"urn:vx-modules:mixer", {}, {{"Mix +/-5", 0.0}, {"Mix Mode", "Balanced"}, {"Active", "ON"}}},
        {"urn:vx-modules:mixer", {{"mix", 80}, {"law", 4}}, {{"Mix +/-5", 3.0}, {"Mix Mode", "Peak3"}, {"Active", "ON"}}},
        {"urn:vx-modules:oscillator", {}, {{"Pitch", 5.0}, {"Active", "ON"}}},
        {"urn:vx-modules:oscillator",
         {{"pitch", 62.5f}, {"waveform_a", 1}, {"waveform_b", 9}, {"wave_mode", 3}, {"shape", -35}, {"harmonics_a", 40},
          {"harmonics_b", 7}, {"ceiling", 5000}},
         {{"Pitch", 5.0 + (62.5 - 69.0) / 12.0}, {"Waveform A", "Saw"}, {"Waveform B", "Cluster1"},
          {"Wave Mode", "Dual Width+"}, {"Phase/Width/Depth +/-10", -3.5}, {"Harmonics A", 39}, {"Harmonics B", 6},
          {"Freq Limit (Hz)", 5000.0}, {"Active", "ON"}}},
        {"urn:vx-modules:oscillator", {{"limit", 0}, {"wave_mode", 5}, {"shape", 60}, {"sync", 1}},
         {{"Pitch", 5.0}, {"Limit Freq?", "OFF"}, {"Wave Mode", "PhaseDist A"}, {"Phase/Width/Depth +/-10", 6.0},
          {"Sync", 5.0}, {"Active", "ON"}}},
        {"urn:vx-modules:oscillator", {{"hold", 1}}, {{"Pitch", 5.0}, {"HOLD: On/Off", "ON"}, {"Active", "ON"}}},
        {"urn:vx-modules:oscillator_hq", {{"pitch", 50}, {"waveform_a", 5}},
         {{"Pitch", 5.0 + (50.0 - 69.0) / 12.0}, {"Waveform A", "Square"}, {"Active", "ON"}}},
    };
    const int total = 6000;
    const std::vector<float> a = sine(220.0, 0.4f, total), b = sine(330.0, 0.4f, total);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.uri) + " " + c.pins.dump());
        PortRig plugin(c.uri, rate);
        for (const auto& [symbol, value] : c.controls) plugin[symbol] = value;
        plugin[lv2::kSmoothingSymbol] = 0.0f;
        const auto out = plugin.play({a, b}, total, 500);
        const lv2::PluginVariant& variant = variantOf(c.uri);
        nlohmann::json pins = c.pins;
        Rig rig(variant.entry->deliverable);
        int input = 0;
        for (const host::PinInfo& pin : rig.instance().pins())
            if (pin.isInput() && lv2::isAudioPort(*variant.entry, pin.name.c_str(), true, pin.isList()))
                pins[pin.name] = {{"samples", input++ == 0 ? a : b}};
        nlohmann::json outputs = nlohmann::json::array();
        for (const host::PinInfo& pin : rig.instance().pins())
            if (!pin.isInput()) outputs.push_back("m:" + pin.name);
        const nlohmann::json patch = {{"sample_rate", rate}, {"block_size", 1024}, {"length", total},
                                      {"modules", {{{"id", "m"}, {"plugin", variant.entry->deliverable}, {"pins", pins}}}},
                                      {"outputs", outputs}};
        const auto vx = renderWithVxhost(patch);
        ASSERT_EQ(vx.size(), out.size());
        for (std::size_t k = 0; k < out.size(); ++k) EXPECT_EQ(out[k], vx[k]) << "output " << k;
        double peak = 0.0;
        for (float v : out[0]) peak = std::max(peak, std::fabs(double(v)));
        // Silence is right at -70 dB, for Active OFF, and for HOLD from the start (it holds the first sample, 0).
        if (c.pins.value("Volume", 1.0) != 0.0 && c.pins.value("Active", "ON") == "ON" && !c.pins.contains("HOLD: On/Off")) {
            EXPECT_GT(peak, 0.01) << "silent";
        }
    }
}

// The guard: a resonant 8-stage band-pass in Manual balancing (+122 dBFS as the module computes it) reaches the
// host within +12 dBFS, every sample guarded is counted; with the guard off the output is the module's.
TEST(Lv2Bridge, TheOutputGuardHoldsTheCeilingAndCounts) {
    const int total = 4800;
    const std::vector<float> a = sine(440.0, 0.5f, total);
    for (float on : {1.0f, 0.0f}) {
        PortRig plugin("urn:vx-modules:filter");
        plugin["cutoff"] = 440;
        plugin["response"] = 2;
        plugin["stages"] = 8;
        plugin["resonance"] = 90;
        plugin["balancing"] = 1;
        plugin["guard"] = on;
        plugin[lv2::kSmoothingSymbol] = 0;
        const auto out = plugin.play({a}, total, 256);
        float peak = 0.0f;
        int beyond = 0;
        for (float v : out[0]) {
            peak = std::max(peak, std::isfinite(v) ? std::fabs(v) : INFINITY);
            beyond += !std::isfinite(v) || std::fabs(v) > lv2::kGuardCeiling ? 1 : 0;
        }
        if (on == 1.0f) {
            EXPECT_LE(peak, lv2::kGuardCeiling);
            EXPECT_GT(plugin["guarded"], 1000.0f) << "the guarded samples are counted";
        } else {
            EXPECT_GT(peak, 1000.0f) << "without the guard the module's own output";
            EXPECT_GT(beyond, 1000);
        }
    }
}

// The #cv variants add each CV input to its control: unpatched (0) the control is in charge, patched the sum is
// what the module reads. The panner's volume at its base of 10 V sounds with nothing on its CV input.
TEST(Lv2Bridge, CvInputsAddToTheirControls) {
    const int total = 2048;
    const std::vector<float> in = sine(220.0, 0.5f, total), zero(total, 0.0f);
    std::vector<float> wobble(total);
    for (int i = 0; i < total; ++i) wobble[i] = 0.1f * static_cast<float>(std::sin(i * 0.01));
    for (const std::vector<float>* cv : {&zero, const_cast<const std::vector<float>*>(&wobble)}) {
        PortRig plugin("urn:vx-modules:panner#cv");
        plugin["volume_base"] = 6.0f;
        plugin["pan_base"] = 1.0f;
        plugin[lv2::kSmoothingSymbol] = 0.0f;
        const auto out = plugin.play({in, zero, *cv}, total, 256); // Audio_In, Volume CV, Pan CV (port order)
        Rig rig("panner");
        std::vector<float> volume(total), pan(total);
        for (int i = 0; i < total; ++i) volume[i] = 0.6f + zero[i], pan[i] = 0.1f + (*cv)[i];
        const nlohmann::json patch = {{"sample_rate", kRate}, {"block_size", 1024}, {"length", total},
                                      {"modules", {{{"id", "m"}, {"plugin", "panner"},
                                                    {"pins", {{"Audio_In", {{"samples", in}}}, {"Volume", {{"samples", volume}}},
                                                              {"Pan +/-5", {{"samples", pan}}}}}}}},
                                      {"outputs", {"m:Left", "m:Right"}}};
        const auto vx = renderWithVxhost(patch);
        ASSERT_EQ(vx.size(), 2u);
        EXPECT_EQ(out[0], vx[0]);
        EXPECT_EQ(out[1], vx[1]);
    }
}

// Every order a host may use: connecting in any order, running before an output is connected or with zero samples,
// buffers that move between runs (and hold garbage before the bridge writes them), deactivate and activate again.
// Each gives, sample for sample, what the plain order gives: defined from the first sample on. The memcheck run of
// the test (ctest's Lv2Bridge.memcheck) finds any read of memory nobody wrote.
TEST(Lv2Bridge, EveryHostOrderGivesADefinedFirstSample) {
    const int n = 512;
    for (const lv2::PluginVariant& variant : lv2::kVariants) {
        SCOPED_TRACE(variant.uri());
        Rig rig(variant.entry->deliverable);
        const auto ports = lv2::portsOf(variant, rig.instance().pins());
        std::vector<float> controls(ports.size());
        for (std::size_t i = 0; i < ports.size(); ++i) controls[i] = static_cast<float>(ports[i].defaultValue);
        const std::vector<float> input = sine(220.0, 0.5f, n);
        auto isInput = [&](std::size_t i) { return ports[i].kind == lv2::PortKind::AudioIn || ports[i].kind == lv2::PortKind::CvIn; };
        auto isOutput = [&](std::size_t i) { return ports[i].kind == lv2::PortKind::AudioOut; };
        std::vector<uint32_t> ordinal(ports.size()); // an output's stretch of the run's buffer
        for (std::size_t i = 0, o = 0; i < ports.size(); ++i) ordinal[i] = isOutput(i) ? static_cast<uint32_t>(o++) : 0;
        // One session: ports connected in reverse order or not, runs of the given lengths into fresh output
        // buffers full of NaN for each run, the outputs left unconnected for the first run when `late`, and the
        // whole activated twice when `again`. Answers the first output of the runs it was connected for.
        auto session = [&](bool reversed, bool late, bool again, const std::vector<uint32_t>& runs) {
            BridgeHost plugin(variant.uri(), kRate);
            std::vector<float> result;
            for (int pass = 0; pass < (again ? 2 : 1); ++pass) {
                result.clear();
                plugin.activate();
                int at = 0;
                for (std::size_t r = 0; r < runs.size(); ++r) {
                    const bool connected = !(late && r == 0);
                    std::vector<float> out(std::max<uint32_t>(runs[r], 1) * 4, NAN); // a stretch per output
                    for (std::size_t k = 0; k < ports.size(); ++k) {
                        const std::size_t i = reversed ? ports.size() - 1 - k : k;
                        void* data = &controls[i];
                        if (isInput(i)) data = const_cast<float*>(input.data()) + at;
                        if (isOutput(i)) data = connected ? out.data() + runs[r] * ordinal[i] : nullptr;
                        plugin.connect(static_cast<uint32_t>(i), data);
                    }
                    plugin.run(runs[r]);
                    if (connected) result.insert(result.end(), out.begin(), out.begin() + runs[r]);
                    at += static_cast<int>(runs[r]);
                }
                plugin.deactivate();
            }
            return result;
        };
        const auto plain = session(false, false, false, {256, 256});
        ASSERT_EQ(plain.size(), 512u);
        for (float v : plain) ASSERT_TRUE(std::isfinite(v));
        EXPECT_EQ(session(true, false, false, {256, 256}), plain) << "connected in reverse order";
        EXPECT_EQ(session(false, false, false, {0, 256, 0, 256}), plain) << "runs of 0 samples";
        EXPECT_EQ(session(false, false, true, {256, 256}), plain) << "deactivated and activated again";
        EXPECT_EQ(session(false, true, false, {256, 256}), std::vector<float>(plain.begin() + 256, plain.end()))
            << "an output connected after the first run: the second run as in the plain order";
    }
}

} // namespace
} // namespace vx::test
