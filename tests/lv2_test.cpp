// The LV2 bundle in hosts nobody here wrote (lilv's lv2info and lv2apply), and the bridge driven directly by a
// small LV2 host: controls changed between runs reach the module at the first sample of the run.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>

#include <nlohmann/json.hpp>

#include "list_ports.h"
#include "port_roles.h"
#include "voice_plugin.h"
#include "test_support.h"

namespace vx::test {
namespace {

const std::string kFolder = VX_TEST_LV2_FOLDER;

CommandResult run(const std::string& command) { return runCommand("LV2_PATH='" + kFolder + "' " + command); }

// The bridge's table of port roles names pins by their text: every name must be a float pin of its module, or the
// role silently falls back to a control port.
TEST(Lv2, EveryPortRoleNamesARealFloatPin) {
    for (const lv2::PluginEntry& entry : lv2::kPlugins) {
        Rig rig(entry.deliverable);
        for (const lv2::FloatPinRole& role : entry.floats) {
            if (!role.pin) continue;
            const int32_t index = rig.instance().pinIndex(role.pin);
            ASSERT_GE(index, 0) << entry.deliverable << " has no pin \"" << role.pin << "\"";
            EXPECT_FALSE(rig.instance().pins()[index].isList()) << entry.deliverable << ": " << role.pin;
        }
    }
}

TEST(Lv2, LilvSeesEveryPluginWithItsPorts) {
    struct Case {
        const char* uri;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"urn:vx-modules:x_mix", {"Class:             Mixer Plugin", "Signal_A", "AudioPort", "Mix +/-5", "Symbol:      mix\n",
                                  "ControlPort", "\"Peak2\"", "enumeration", "Analogue cross-fade, centre"}},
        {"urn:vx-modules:panner", {"Class:             Spatial Plugin", "Audio_In", "Left", "Right", "Pan_Mode",
                                   "Volume Mode", "Wide constant-power pan"}},
        {"urn:vx-modules:svar_filter_cascade", {"Class:             Filter Plugin", "Cutoff (0-10v coeff)",
                                                "Symbol:      cutoff\n", "Filter Choice", "\"Peak B\"", "Symbol:      stages",
                                                "Designation: http://lv2plug.in/ns/lv2core#enabled",
                                                "Resonant 4-stage low-pass"}},
        {"urn:vx-modules:audio_osc_a", {"Class:             Oscillator Plugin", "Pitch", "Wave.Out", "Harmonics A",
                                        "Maximum:     256.000000", "\"PhaseDist Ext\"", "7 = ", "PhaseDist bell",
                                        "Symbol:      smoothing_ms"}},
        {"urn:vx-modules:audio_osc_a#cv", {"VX_Audio_Osc_A (CV)", "CVPort", "Symbol:      sync"}},
        {"urn:vx-modules:voice", {"Class:             Instrument Plugin", "Symbol:      midi_in", "AtomPort",
                                  "Symbol:      cutoff", "\"PhaseDist A\""}},
    };
    for (const Case& c : cases) {
        // With the system's bundles too, so that lilv knows the plug-in classes.
        const CommandResult info = run(std::string("LV2_PATH=\"$LV2_PATH:/usr/lib/lv2\" lv2info '") + c.uri + "'");
        ASSERT_EQ(info.exitCode, 0) << info.output;
        for (const std::string& text : c.expected) EXPECT_NE(info.output.find(text), std::string::npos) << c.uri << ": " << text;
    }
}

TEST(Lv2, TheBundleValidates) {
    const std::string bundle = kFolder + "/vx-modules.lv2/";
    std::string files;
    for (const auto& entry : std::filesystem::directory_iterator(bundle))
        if (entry.path().extension() == ".ttl") files += " '" + entry.path().string() + "'";
    const CommandResult result = run("lv2_validate" + files);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("Found 0 errors"), std::string::npos) << result.output;
}

// The DAW's headless session tool (ardour7-lua or a later one), when it is installed: each plug-in inserted with
// its defaults on a bus fed by a sine sounds, none muted by its "Active" pin.
TEST(Lv2, EveryPluginSoundsWhenInsertedInTheDaw) {
    TempFolder temp;
    const std::string daw = dawSessionCommand(temp);
    if (daw.empty()) GTEST_SKIP() << "no ardour*-lua on PATH (Debian's package ardour), or a sanitized build";
    const char* uris[] = {"urn:vx-modules:audio_osc_a", "urn:vx-modules:svar_filter_cascade", "urn:vx-modules:panner",
                          "urn:vx-modules:x_mix"};
    std::string command = "VX_ARDOUR_SESSION='" + temp.file("session") + "' " + daw +
                          " '" VX_TEST_SOURCE_DIR "/tests/fixtures/ardour_insert.lua'";
    for (const char* uri : uris) command += std::string(" '") + uri + "'";
    const CommandResult result = run(command);
    for (const char* uri : uris) {
        const auto at = result.output.find(std::string("level ") + uri + " ");
        ASSERT_NE(at, std::string::npos) << uri << " was not measured:\n" << result.output;
        const double peak = std::strtod(result.output.c_str() + at + 7 + std::strlen(uri), nullptr);
        EXPECT_GT(peak, -40.0) << uri << " is silent as inserted (peak " << peak << " dBFS)";
    }
}

// lv2apply on a test file gives exactly what vxhost renders with the same settings.
TEST(Lv2, Lv2applyRendersWhatVxhostRenders) {
#ifdef VX_TEST_SANITIZED
    GTEST_SKIP() << "lv2apply cannot load a library built with the address sanitizer";
#endif
    TempFolder temp;
    temp.write("source.json", R"({"length": 12000, "modules": [
        {"id": "a", "plugin": "audio_osc_a", "pins": {"Active": "ON", "Waveform A": "Saw", "Pitch": 4.2}},
        {"id": "b", "plugin": "audio_osc_a", "pins": {"Active": "ON", "Waveform A": "Triangle", "Pitch": 3.1}}],
        "outputs": ["a:Wave.Out", "b:Wave.Out"]})");
    ASSERT_EQ(runVxhost("render '" + temp.file("source.json") + "' -o '" + temp.file("two.wav") + "'").exitCode, 0);
    temp.write("one.json", R"({"length": 12000, "modules": [
        {"id": "a", "plugin": "audio_osc_a", "pins": {"Active": "ON", "Waveform A": "Saw", "Pitch": 4.2}}],
        "outputs": ["a:Wave.Out"]})");
    ASSERT_EQ(runVxhost("render '" + temp.file("one.json") + "' -o '" + temp.file("one.wav") + "'").exitCode, 0);

    struct Case {
        const char* uri;
        const char* input;
        const char* controls;
        const char* patch; // the same module and settings in a vxhost patch
    };
    const std::vector<Case> cases = {
        {"urn:vx-modules:svar_filter_cascade", "one.wav", "-c active 1 -c cutoff 3 -c resonance 4 -c stages 3",
         R"json({"length": 12000, "modules": [{"id": "m", "plugin": "svar_filter_cascade", "pins": {"Active": "ON",
            "Cutoff (0-10v coeff)": 3, "Res 0-10v": 4, "Cascade": 2, "Audio_in": {"wav": "one.wav"}}}], "outputs": ["m:Out"]})json"},
        {"urn:vx-modules:panner", "one.wav", "-c pan 2.5 -c volume 7 -c pan_mode 3 -c volume_mode 1",
         R"({"length": 12000, "modules": [{"id": "m", "plugin": "panner", "pins": {"Pan +/-5": 2.5, "Volume": 7,
            "Pan_Mode": 3, "Volume Mode": 1, "Audio_In": {"wav": "one.wav"}}}], "outputs": ["m:Left", "m:Right"]})"},
        {"urn:vx-modules:x_mix", "two.wav", "-c mix -1.5 -c mix_mode 1",
         R"({"length": 12000, "modules": [{"id": "m", "plugin": "x_mix", "pins": {"Mix +/-5": -1.5, "Mix Mode": 1,
            "Signal_A": {"wav": "two.wav", "channel": 0}, "Signal_B": {"wav": "two.wav", "channel": 1}}}],
            "outputs": ["m:Out"]})"},
    };
    for (const Case& c : cases) {
        const CommandResult applied = run("lv2apply -i '" + temp.file(c.input) + "' -o '" + temp.file("lv2.wav") + "' " +
                                          c.controls + " " + c.uri);
        ASSERT_EQ(applied.exitCode, 0) << c.uri << ": " << applied.output;
        temp.write("patch.json", c.patch);
        ASSERT_EQ(runVxhost("render '" + temp.file("patch.json") + "' -o '" + temp.file("vx.wav") + "'").exitCode, 0);
        const auto lv2 = readWavChannels(temp.file("lv2.wav")), vx = readWavChannels(temp.file("vx.wav"));
        ASSERT_EQ(lv2.size(), vx.size()) << c.uri;
        for (std::size_t channel = 0; channel < vx.size(); ++channel) EXPECT_EQ(lv2[channel], vx[channel]) << c.uri;
    }
}

// A minimal LV2 host: the bridge's descriptor, instantiated and run by hand.
class BridgeHost {
public:
    explicit BridgeHost(const char* uri, double rate = 44100.0) {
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
        const LV2_Feature mapFeature = {LV2_URID__map, &map_};
        const LV2_Feature logFeature = {LV2_LOG__log, &log_};
        const LV2_Feature* features[] = {&mapFeature, &logFeature, nullptr};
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

private:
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
    std::string logged_;
    std::map<std::string, LV2_URID> uris_;
};

TEST(Lv2, TheOscillatorPlaysThePitchItsControlSays) {
    BridgeHost osc("urn:vx-modules:audio_osc_a");
    float controls[16] = {};
    controls[0] = 5.0f;     // Pitch, volts: 440 Hz
    controls[6] = controls[7] = 256; // Harmonics: the count
    controls[9] = 20000.0f; // Freq Limit (Hz)
    controls[10] = 1;       // Limit Freq? ON
    controls[12] = controls[13] = 1;
    controls[15] = 1; // Active ON
    std::vector<float> out(3000);
    for (uint32_t p = 0; p < 16; ++p) osc.connect(p, p == 3 ? out.data() : &controls[p]);
    osc.activate();
    osc.run(1000);
    osc.connect(3, out.data() + 1000);
    osc.run(2000); // longer than nothing in particular: the bridge splits it into its blocks
    const double increment = static_cast<float>(13.75 / 44100.0) * 32.0;
    for (int i = 0; i < 3000; ++i)
        ASSERT_NEAR(out[i], 0.5 * std::sin(2.0 * std::numbers::pi * std::fmod(i * increment, 1.0)), 1e-4) << i;
}

TEST(Lv2, AControlChangedBetweenRunsActsFromTheFirstSampleOfTheNextRun) {
    BridgeHost mix("urn:vx-modules:x_mix");
    std::vector<float> a(256, 0.25f), b(256, -0.5f), out(256, 9.0f);
    float mixVolts = -5.0f, mode = 0.0f, active = 1.0f;
    mix.connect(0, a.data());
    mix.connect(1, b.data());
    mix.connect(2, &mixVolts);
    mix.connect(3, out.data());
    mix.connect(4, &mode);
    mix.connect(5, &active);
    mix.activate();
    mix.run(100);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(out[i], 0.25f) << i; // -5 V: A alone
    mixVolts = 5.0f;
    mix.connect(3, out.data() + 100);
    mix.run(156);
    for (int i = 100; i < 256; ++i) ASSERT_EQ(out[i], -0.5f) << i; // +5 V from the first sample of the run
    active = 0.0f;
    std::fill(out.begin(), out.end(), 9.0f);
    mix.connect(3, out.data());
    for (int run = 0; run < 3; ++run) mix.run(256); // off, then asleep: the output is held at zero
    for (float v : out) ASSERT_EQ(v, 0.0f);
}

// The bridge under runs of 1, 7, 64, 256, 1000 and 1024 samples, with control changes between runs, against vxhost
// rendering the same samples and changes at the same clocks with the bridge's block size (1024): equal sample for
// sample. The changes switch HOLD and Active off and on, and let the filter's input fall silent so that it settles.
TEST(Lv2, AnyRunLengthsGiveWhatVxhostRendersAtTheSameClocks) {
    struct Change {
        int run;      // before this run
        const char* pin;
        float value;  // volts, or a list value
    };
    struct Case {
        const char* deliverable;
        std::vector<std::pair<const char*, float>> controls; // initial values; every other control at its default
        std::vector<Change> changes;
    };
    const std::vector<int> runs = {1, 7, 64, 256, 1000, 1024, 7, 1, 1000, 256, 64};
    const std::vector<Case> cases = {
        {"audio_osc_a", {{"Active", 1}, {"Waveform A", 1}, {"Pitch", 5.3f}},
         {{2, "HOLD: On/Off", 1}, {3, "HOLD: On/Off", 0}, {4, "Active", 0}, {5, "Active", 1}, {6, "Pitch", 4.1f},
          {8, "Wave Mode", 1}, {9, "HOLD: On/Off", 1}}},
        {"svar_filter_cascade", {{"Active", 1}, {"Cascade", 2}, {"Res 0-10v", 6.0f}},
         {{3, "Cutoff (0-10v coeff)", 2.5f}, {5, "Active", 0}, {6, "Active", 1}, {9, "Filter Choice", 2}}},
        {"x_mix", {{"Mix Mode", 1}}, {{1, "Mix +/-5", 2.0f}, {4, "Active", 0}, {5, "Active", 1}, {7, "Mix +/-5", -3.0f}}},
        {"panner", {{"Pan_Mode", 3}}, {{2, "Pan +/-5", 4.0f}, {4, "Volume", 0.0f}, {6, "Volume", 7.5f}, {8, "Volume Mode", 1}}},
    };
    int total = 0;
    std::vector<int> starts;
    for (int n : runs) starts.push_back(total), total += n;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deliverable);
        const lv2::PluginEntry* entry = nullptr;
        for (const lv2::PluginEntry& e : lv2::kPlugins)
            if (std::string(e.deliverable) == c.deliverable) entry = &e;
        ASSERT_NE(entry, nullptr);
        Rig rig(c.deliverable);
        const auto& pins = rig.instance().pins();
        BridgeHost bridge(entry->uri);
        std::vector<float> controls(pins.size(), 0.0f);
        std::vector<std::vector<float>> audio(pins.size());
        nlohmann::json patchPins = nlohmann::json::object();
        std::vector<std::string> outputs;
        for (const host::PinInfo& pin : pins) {
            const bool isAudio = lv2::isAudioPort(*entry, pin.name.c_str(), pin.isInput(), pin.isList());
            if (!pin.isInput()) {
                audio[pin.index].assign(total, 9.0f);
                outputs.push_back("m:" + pin.name);
                continue;
            }
            if (isAudio) {
                // Noise for the first two thirds, then silence (the filter settles and sleeps).
                audio[pin.index].resize(total);
                for (int i = 0; i < total; ++i) audio[pin.index][i] = i < 2 * total / 3 ? std::sin(i * 0.37f) * 0.4f : 0.0f;
                patchPins[pin.name] = {{"samples", audio[pin.index]}};
                continue;
            }
            float value = pin.isList() ? static_cast<float>(pin.defaultValue) : static_cast<float>(pin.defaultValue * 10.0);
            for (const auto& [name, v] : c.controls)
                if (pin.name == name) value = v;
            controls[pin.index] = value;
            auto json = [&](float v) { return pin.isList() ? nlohmann::json(static_cast<int>(v)) : nlohmann::json(v); };
            nlohmann::json at = nlohmann::json::array({{0, json(value)}});
            for (const Change& change : c.changes)
                if (pin.name == change.pin) at.push_back({starts[change.run], json(change.value)});
            patchPins[pin.name] = {{"at", at}};
        }
        // An integer list port carries the number its item shows (the item value plus the list's offset).
        auto portValue = [&](const host::PinInfo& pin, float value) {
            return pin.isList() && !lv2::isEnablePin(pin.name.c_str())
                       ? value + static_cast<float>(lv2::integerListOffset(pin).value_or(0))
                       : value;
        };
        for (const host::PinInfo& pin : pins)
            if (pin.isInput() && audio[pin.index].empty()) controls[pin.index] = portValue(pin, controls[pin.index]);
        bridge.activate();
        for (std::size_t r = 0; r < runs.size(); ++r) {
            for (const Change& change : c.changes)
                if (change.run == static_cast<int>(r))
                    controls[rig.pin(change.pin)] = portValue(pins[rig.pin(change.pin)], change.value);
            for (const host::PinInfo& pin : pins)
                bridge.connect(static_cast<uint32_t>(pin.index),
                               audio[pin.index].empty() ? &controls[pin.index] : audio[pin.index].data() + starts[r]);
            bridge.run(static_cast<uint32_t>(runs[r]));
        }
        const nlohmann::json patch = {{"block_size", 1024}, {"length", total},
                                      {"modules", {{{"id", "m"}, {"plugin", c.deliverable}, {"pins", patchPins}}}},
                                      {"outputs", outputs}};
        TempFolder temp;
        temp.write("p.json", patch.dump());
        const CommandResult rendered = runVxhost("render '" + temp.file("p.json") + "' -o '" + temp.file("p.wav") + "'");
        ASSERT_EQ(rendered.exitCode, 0) << rendered.output;
        const auto vx = readWavChannels(temp.file("p.wav"));
        std::size_t channel = 0;
        for (const host::PinInfo& pin : pins) {
            if (pin.isInput()) continue;
            ASSERT_LT(channel, vx.size());
            for (int i = 0; i < total; ++i)
                ASSERT_EQ(audio[pin.index][i], vx[channel][i]) << pin.name << " sample " << i;
            ++channel;
        }
    }
}

// HOLD after a short run holds the last sample played, not a sample of the block the run never wrote.
TEST(Lv2, HoldAfterAShortRunHoldsTheLastSamplePlayed) {
    BridgeHost osc("urn:vx-modules:audio_osc_a");
    Rig rig("audio_osc_a");
    std::vector<float> controls(16, 0.0f);
    for (const host::PinInfo& pin : rig.instance().pins())
        controls[pin.index] = pin.isList() ? static_cast<float>(pin.defaultValue + lv2::integerListOffset(pin).value_or(0))
                                           : static_cast<float>(pin.defaultValue * 10.0);
    controls[rig.pin("Waveform A")] = 1; // Saw
    controls[rig.pin("Active")] = 1;
    std::vector<float> out(512, 9.0f);
    for (uint32_t p = 0; p < 16; ++p) osc.connect(p, p == 3 ? out.data() : &controls[p]);
    osc.activate();
    osc.run(256);
    controls[rig.pin("HOLD: On/Off")] = 1;
    osc.connect(3, out.data() + 256);
    osc.run(256);
    EXPECT_NEAR(out[255], 0.04258013f, 1e-7f);
    for (int i = 256; i < 512; ++i) ASSERT_EQ(out[i], out[255]) << i;
}

// With the smoothing control on, a control step becomes a ramp: no sample-to-sample jump larger than the
// signal's own plus the ramp's slope. With it at 0 the same step is one jump.
TEST(Lv2, SmoothedControlStepsDoNotClick) {
    struct Case {
        const char* uri;
        const char* control;
        float from, to;            // volts
        double gainChangePerVolt;  // the largest change of gain per volt of the control
    };
    const std::vector<Case> cases = {
        {"urn:vx-modules:panner", "Volume", 10.0f, 2.0f, 0.1},   // gain volume / 10, halved on each side at most
        {"urn:vx-modules:x_mix", "Mix +/-5", -5.0f, 5.0f, 0.1},  // A's gain from 1 to 0 over 10 V
    };
    const int n = 4410;
    std::vector<float> sine(n);
    for (int i = 0; i < n; ++i) sine[i] = 0.5f * std::sin(2.0 * std::numbers::pi * 440.0 * i / 44100.0);
    for (const Case& c : cases) {
        for (float smoothing : {0.0f, 10.0f}) {
            BridgeHost plugin(c.uri);
            const lv2::PluginEntry* entry = nullptr;
            for (const auto& e : lv2::kPlugins)
                if (std::string(e.uri) == c.uri) entry = &e;
            Rig rig(entry->deliverable);
            const auto& pins = rig.instance().pins();
            std::vector<float> controls(pins.size() + 1, 0.0f);
            std::vector<std::vector<float>> audio(pins.size());
            for (const host::PinInfo& pin : pins) {
                controls[pin.index] = pin.isList() ? static_cast<float>(pin.defaultValue) : static_cast<float>(pin.defaultValue * 10.0);
                if (lv2::isEnablePin(pin.name.c_str())) controls[pin.index] = 1.0f;
                if (!pin.isInput()) audio[pin.index].assign(n, 0.0f);
                else if (lv2::isAudioPort(*entry, pin.name.c_str(), true, pin.isList()))
                    audio[pin.index] = pin.index == 0 ? sine : std::vector<float>(n, 0.0f); // the first input sounds
            }
            controls[rig.pin(c.control)] = c.from;
            controls[pins.size()] = smoothing;
            auto connectAt = [&](int at) {
                for (const host::PinInfo& pin : pins)
                    plugin.connect(static_cast<uint32_t>(pin.index), audio[pin.index].empty() ? &controls[pin.index]
                                                                                             : audio[pin.index].data() + at);
                plugin.connect(static_cast<uint32_t>(pins.size()), &controls[pins.size()]);
            };
            // The step where the sine is near its crest, so that an unsmoothed one shows.
            const int step = 1027;
            connectAt(0);
            plugin.activate();
            plugin.run(step);
            controls[rig.pin(c.control)] = c.to;
            connectAt(step);
            plugin.run(static_cast<uint32_t>(n - step));
            double naturalStep = 0.0;
            for (int i = 1; i < n; ++i) naturalStep = std::max(naturalStep, std::fabs(double(sine[i]) - sine[i - 1]));
            const double slope = std::fabs(c.to - c.from) * c.gainChangePerVolt / (smoothing * 44.1) * 0.5;
            double worst = 0.0;
            for (const host::PinInfo& pin : pins) {
                if (pin.isInput()) continue;
                for (int i = 990; i < 1500; ++i)
                    worst = std::max(worst, std::fabs(double(audio[pin.index][i]) - audio[pin.index][i - 1]));
            }
            if (smoothing == 0.0f)
                EXPECT_GT(worst, naturalStep * 1.5) << c.uri << ": without smoothing the step is one jump";
            else
                EXPECT_LE(worst, naturalStep + slope + 1e-6) << c.uri << ": a smoothed step clicks";
        }
    }
}

// What a DAW does to a plug-in: instantiate, activate, runs of every size from 1 to 4096 and changing, deactivate,
// activate again, then the same at another rate (the sanitizer build runs this too).
TEST(Lv2, TheLifecycleOfADawSession) {
    for (const lv2::PluginEntry& entry : lv2::kPlugins) {
        for (double rate : {44100.0, 96000.0, 8000.0}) {
            BridgeHost plugin(entry.uri, rate);
            ASSERT_TRUE(plugin.valid()) << entry.uri;
            Rig rig(entry.deliverable);
            const auto& pins = rig.instance().pins();
            std::vector<float> controls(pins.size() + 1, 0.0f), buffer(4096 * pins.size(), 0.1f);
            for (const host::PinInfo& pin : pins) {
                controls[pin.index] = lv2::isEnablePin(pin.name.c_str()) ? 1.0f : static_cast<float>(pin.defaultValue);
                const bool audio = lv2::isAudioPort(entry, pin.name.c_str(), pin.isInput(), pin.isList());
                plugin.connect(static_cast<uint32_t>(pin.index), audio ? buffer.data() + 4096 * pin.index : &controls[pin.index]);
            }
            controls[pins.size()] = 10.0f;
            plugin.connect(static_cast<uint32_t>(pins.size()), &controls[pins.size()]);
            for (int session = 0; session < 2; ++session) {
                plugin.activate();
                for (uint32_t frames : {1u, 2u, 64u, 4096u, 17u, 256u, 1000u, 4096u, 3u})
                    plugin.run(frames);
                plugin.deactivate();
            }
            for (float v : buffer) ASSERT_TRUE(std::isfinite(v)) << entry.uri;
        }
        BridgeHost refused(entry.uri, 0.0);
        EXPECT_FALSE(refused.valid()) << entry.uri << ": a rate of 0 is refused";
    }
}

// The #cv variant streams its modulation inputs: a 0 / +5 V gate on the oscillator's Sync and a pitch ramp, sample
// by sample, give what vxhost renders with the same streams.
TEST(Lv2, TheCvVariantStreamsSyncAndPitchSampleBySample) {
    BridgeHost osc("urn:vx-modules:audio_osc_a#cv");
    ASSERT_TRUE(osc.valid());
    Rig rig("audio_osc_a");
    const auto& pins = rig.instance().pins();
    const int n = 3000;
    std::vector<float> pitch(n), sync(n), mod(n, 0.0f), out(n, 9.0f), controls(pins.size() + 1, 0.0f);
    for (int i = 0; i < n; ++i) {
        pitch[i] = 0.45f + 0.1f * i / n;         // 4.5 V rising to 5.5 V
        sync[i] = (i / 150) % 2 ? 0.5f : 0.0f;   // a gate from 0 to +5 V every 300 samples
    }
    for (const host::PinInfo& pin : pins)
        controls[pin.index] = pin.isList() ? static_cast<float>(pin.defaultValue + lv2::integerListOffset(pin).value_or(0))
                                           : static_cast<float>(pin.defaultValue * 10.0);
    controls[rig.pin("Active")] = 1;
    controls[rig.pin("Waveform A")] = 1;
    for (const host::PinInfo& pin : pins) osc.connect(static_cast<uint32_t>(pin.index), &controls[pin.index]);
    osc.connect(static_cast<uint32_t>(rig.pin("Pitch")), pitch.data());
    osc.connect(static_cast<uint32_t>(rig.pin("Sync")), sync.data());
    osc.connect(static_cast<uint32_t>(rig.pin("Phase/Width/Depth +/-10")), mod.data());
    osc.connect(static_cast<uint32_t>(rig.pin("Wave.Out")), out.data());
    osc.activate();
    osc.run(static_cast<uint32_t>(n));
    const nlohmann::json patch = {
        {"length", n},
        {"modules", {{{"id", "o"}, {"plugin", "audio_osc_a"},
                      {"pins", {{"Active", "ON"}, {"Waveform A", "Saw"}, {"Pitch", {{"samples", pitch}}},
                                {"Sync", {{"samples", sync}}}, {"Phase/Width/Depth +/-10", {{"samples", mod}}}}}}}},
        {"outputs", {"o:Wave.Out"}}};
    TempFolder temp;
    temp.write("p.json", patch.dump());
    ASSERT_EQ(runVxhost("render '" + temp.file("p.json") + "' -o '" + temp.file("p.wav") + "'").exitCode, 0);
    EXPECT_EQ(readWavChannels(temp.file("p.wav"))[0], out);
}

struct MidiNote {
    int32_t clock;
    uint8_t bytes[3];
};

// VX Voice driven by a host of ours: `notes` as MIDI atoms at their frames, `runs` runs of `frames`; before run
// `changeRun` (if any) control port `changePort` is set to `changeValue`. Answers the left and right outputs.
std::array<std::vector<float>, 2> playInstrument(const std::vector<MidiNote>& notes, int runs, int frames,
                                                 int changeRun = -1, uint32_t changePort = 0, float changeValue = 0.0f) {
    BridgeHost voice("urn:vx-modules:voice", 48000.0);
    EXPECT_TRUE(voice.valid());
    if (!voice.valid()) return {};
    const LV2_URID midiEvent = voice.urid(LV2_MIDI__MidiEvent), sequenceType = voice.urid(LV2_ATOM__Sequence);
    const int total = runs * frames;
    std::array<std::vector<float>, 2> out{std::vector<float>(total), std::vector<float>(total)};
    std::vector<float> controls(16, 0.0f);
    for (std::size_t p = 3; p < 11; ++p) controls[p] = lv2::kVoicePorts[p].defaultValue;
    alignas(8) uint8_t buffer[4096];
    for (uint32_t p = 3; p < 11; ++p) voice.connect(p, &controls[p]);
    voice.activate();
    for (int r = 0; r < runs; ++r) {
        if (r == changeRun) controls[changePort] = changeValue;
        auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(buffer);
        sequence->atom.type = sequenceType;
        sequence->atom.size = sizeof(LV2_Atom_Sequence_Body);
        sequence->body.unit = 0;
        sequence->body.pad = 0;
        for (const MidiNote& note : notes) {
            if (note.clock < r * frames || note.clock >= (r + 1) * frames) continue;
            auto* event = reinterpret_cast<LV2_Atom_Event*>(buffer + sizeof(LV2_Atom) + sequence->atom.size);
            event->time.frames = note.clock - r * frames;
            event->body.type = midiEvent;
            event->body.size = 3;
            std::memcpy(event + 1, note.bytes, 3);
            sequence->atom.size += static_cast<uint32_t>(sizeof(LV2_Atom_Event) + ((3 + 7) & ~7u));
        }
        voice.connect(0, buffer);
        voice.connect(1, out[0].data() + r * frames);
        voice.connect(2, out[1].data() + r * frames);
        voice.run(static_cast<uint32_t>(frames));
    }
    return out;
}

// The instrument through a host of ours that sends MIDI atoms equals vxhost rendering the same notes.
TEST(Lv2, TheInstrumentPlaysWhatVxhostRendersOfTheSameNotes) {
    const std::vector<MidiNote> notes = {{100, {0x90, 60, 100}}, {1500, {0x90, 67, 80}}, {3000, {0x80, 60, 0}},
                                         {4000, {0x80, 67, 0}}, {5000, {0xB0, 74, 90}}, {5200, {0x90, 64, 127}}};
    const int runs = 16, frames = 512, total = runs * frames;
    const auto played = playInstrument(notes, runs, frames);
    std::ifstream in(kFolder + "/vx-modules.lv2/vx_voice.json");
    nlohmann::json patch = nlohmann::json::parse(in);
    for (const MidiNote& note : notes)
        patch["midi"]["events"].push_back({note.clock, {note.bytes[0], note.bytes[1], note.bytes[2]}});
    TempFolder temp;
    temp.write("voice.json", patch.dump());
    const CommandResult rendered = runVxhost("render '" + temp.file("voice.json") + "' --modules '" + kFolder +
                                             "/vx-modules.lv2' --rate 48000 --block 64 --length " + std::to_string(total) +
                                             " -o '" + temp.file("voice.wav") + "'");
    ASSERT_EQ(rendered.exitCode, 0) << rendered.output;
    const auto vx = readWavChannels(temp.file("voice.wav"));
    ASSERT_EQ(vx.size(), 2u);
    EXPECT_EQ(vx[0], played[0]);
    EXPECT_EQ(vx[1], played[1]);
    EXPECT_GT(*std::max_element(played[0].begin(), played[0].end()), 0.01f);
}

// The instrument plays on past the modules' clock wrap (2^31 samples): started just before it (the test hook), notes
// whose release and glide cross it sound as the same notes from clock 0.
TEST(Lv2, TheInstrumentPlaysOnAcrossClockTwoToTheThirtyFirst) {
    const std::vector<MidiNote> notes = {{100, {0x90, 60, 100}}, {2000, {0x90, 67, 100}}, {2900, {0x80, 60, 0}},
                                         {3100, {0xB0, 74, 20}}, {3500, {0x80, 67, 0}}};
    const int runs = 48, frames = 512;
    const auto fromZero = playInstrument(notes, runs, frames);
    setenv("VX_TEST_START_CLOCK", std::to_string((int64_t{1} << 31) - 3000).c_str(), 1);
    const auto nearTheWrap = playInstrument(notes, runs, frames);
    unsetenv("VX_TEST_START_CLOCK");
    EXPECT_EQ(nearTheWrap[0], fromZero[0]);
    EXPECT_EQ(nearTheWrap[1], fromZero[1]);
    EXPECT_GT(*std::max_element(nearTheWrap[0].begin() + 3000, nearTheWrap[0].begin() + 6000), 0.01f);
}

// More MIDI messages in one run than the instrument has room for (one a frame of its longest run) are not lost
// silently: deactivation tells the host's log how many.
TEST(Lv2, TheInstrumentLogsTheMidiMessagesARunCouldNotTake) {
    BridgeHost voice("urn:vx-modules:voice", 48000.0);
    ASSERT_TRUE(voice.valid());
    constexpr uint32_t kFrames = 16384, kMessages = kFrames + 5;
    std::vector<uint64_t> buffer((sizeof(LV2_Atom_Sequence) + kMessages * (sizeof(LV2_Atom_Event) + 8)) / 8 + 1);
    auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(buffer.data());
    sequence->atom.type = voice.urid(LV2_ATOM__Sequence);
    sequence->atom.size = sizeof(LV2_Atom_Sequence_Body);
    const uint8_t message[3] = {0xB0, 1, 0}; // a controller nobody listens to
    for (uint32_t i = 0; i < kMessages; ++i) {
        auto* event = reinterpret_cast<LV2_Atom_Event*>(reinterpret_cast<uint8_t*>(buffer.data()) + sizeof(LV2_Atom) +
                                                        sequence->atom.size);
        event->time.frames = i % kFrames;
        event->body.type = voice.urid(LV2_MIDI__MidiEvent);
        event->body.size = 3;
        std::memcpy(event + 1, message, 3);
        sequence->atom.size += static_cast<uint32_t>(sizeof(LV2_Atom_Event) + 8);
    }
    std::vector<float> left(kFrames), right(kFrames), controls(16, 0.0f);
    for (uint32_t p = 3; p < 11; ++p) {
        controls[p] = lv2::kVoicePorts[p].defaultValue;
        voice.connect(p, &controls[p]);
    }
    voice.connect(0, buffer.data());
    voice.connect(1, left.data());
    voice.connect(2, right.data());
    voice.activate();
    voice.run(kFrames);
    EXPECT_EQ(voice.logged(), "");
    voice.deactivate();
    EXPECT_EQ(voice.logged(), "VX Voice: 5 MIDI messages lost (more than 16384 in one run)\n");
}

// The list controls (waveforms, wave mode, stages) change a held note in the run after the knob moved, not only the
// next note; a change while no note sounds is simply taken by the next one.
TEST(Lv2, TheInstrumentsListControlsChangeAHeldNote) {
    const std::vector<MidiNote> held = {{100, {0x90, 57, 100}}};
    const int runs = 12, frames = 512, changeRun = 6;
    const auto unchanged = playInstrument(held, runs, frames);
    const struct {
        uint32_t port;
        float value;
    } changes[] = {{3, 0.0f} /* Waveform A: Sine */, {5, 1.0f} /* Wave Mode */, {8, 6.0f} /* stages */};
    for (const auto& change : changes) {
        SCOPED_TRACE(lv2::kVoicePorts[change.port].symbol);
        const auto changed = playInstrument(held, runs, frames, changeRun, change.port, change.value);
        const auto at = static_cast<std::ptrdiff_t>(changeRun * frames);
        EXPECT_TRUE(std::equal(unchanged[0].begin(), unchanged[0].begin() + at, changed[0].begin())) << "changed too early";
        EXPECT_FALSE(std::equal(unchanged[0].begin() + at, unchanged[0].begin() + at + frames, changed[0].begin() + at))
            << "the held note did not change in the run of the change";
    }
    // Before any note: the first note sounds as if the control had been set from the start.
    const std::vector<MidiNote> late = {{3000, {0x90, 57, 100}}};
    const auto setFirst = playInstrument(late, runs, frames, 0, 3, 0.0f);
    const auto setEarly = playInstrument(late, runs, frames, 2, 3, 0.0f);
    EXPECT_EQ(setFirst[0], setEarly[0]);
}

} // namespace
} // namespace vx::test
