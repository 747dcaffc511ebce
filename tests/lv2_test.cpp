// The LV2 bundle in hosts nobody here wrote (lilv's lv2info and lv2apply), and the bridge driven directly by a
// small LV2 host: controls changed between runs reach the module at the first sample of the run.
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "list_ports.h"
#include "port_roles.h"
#include "lv2_host.h"
#include "files/trace_writer.h"
#include "voice_instrument.h"
#include "voice_plugin.h"
#include "test_support.h"
#include "vx_deliverables.h"

namespace vx::test {
namespace {

CommandResult run(const std::string& command) { return runCommand("LV2_PATH='" + kFolder + "' " + command); }

// DAW projects store settings by port symbol: a shipped plug-in's pin without one in its pin table would get a
// symbol made from its name, which then could never change.
TEST(Lv2, EveryPinOfAShippedPluginHasItsPortSymbol) {
    for (const lv2::PluginEntry& entry : lv2::kPlugins) {
        Rig rig(entry.deliverable);
        ASSERT_EQ(entry.pinCount, static_cast<int>(rig.instance().pins().size())) << entry.deliverable;
        std::set<std::string> symbols;
        for (int i = 0; i < entry.pinCount; ++i) {
            ASSERT_NE(entry.pins[i].port.symbol, nullptr) << entry.deliverable << ": " << entry.pins[i].name;
            EXPECT_TRUE(symbols.insert(entry.pins[i].port.symbol).second) << entry.deliverable << ": " << entry.pins[i].name;
        }
    }
}

// A module added as the module template is (tests/fixture_module: its folder, one add_subdirectory, one
// vx_add_module) reaches everything that lists the deliverables: the list the tests and the fuzz targets compile,
// the validator, and an LV2 bundle that lilv reads; and, being a fixture, not the bundle users get.
TEST(Deliverables, AModuleAddedThroughVxAddModuleReachesEveryList) {
    EXPECT_NE(std::find_if(std::begin(kDeliverables), std::end(kDeliverables),
                           [](const char* name) { return std::string(name) == "template_gain"; }),
              std::end(kDeliverables));
    for (const lv2::PluginEntry& entry : lv2::kPlugins) EXPECT_STRNE(entry.deliverable, "template_gain");
    const CommandResult validate = runVxhost("validate template_gain --seed 7");
    EXPECT_EQ(validate.exitCode, 0) << validate.output;
    EXPECT_NE(validate.output.find(" passed, 0 failed"), std::string::npos) << validate.output;
    const CommandResult info = run("lv2info urn:vx-modules:template_gain");
    ASSERT_EQ(info.exitCode, 0) << info.output;
    for (const char* text : {"Example_Gain", "Audio In", "AudioPort", "Symbol:      gain\n", "\"Squared\""})
        EXPECT_NE(info.output.find(text), std::string::npos) << text << "\n" << info.output;
    EXPECT_FALSE(std::filesystem::exists(kFolder + "/vx-modules.lv2/template_gain.so"));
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
                                        "Maximum:     256.000000", "\"PhaseDist Ext\"", "7 = ", "PhaseDist bell", "Author:            The vx-modules developers",
                                        "Symbol:      smoothing_ms"}},
        {"urn:vx-modules:audio_osc_a#cv", {"VX_Audio_Osc_A (volts) (CV)", "CVPort", "Symbol:      sync", "Symbol:      pitch_base",
                                           "Group:       urn:vx-modules:audio_osc_a#cv#group_cv"}},
        {"urn:vx-modules:filter", {"Name:              VX Filter", "Symbol:      cutoff\n", "Name:        Cutoff",
                                   "\"Low-pass\"", "Symbol:      enabled", "port-props#logarithmic", "Warm low-pass"}},
        {"urn:vx-modules:oscillator_hq", {"Name:              VX Oscillator HQ", "Bright saw, low (HQ)", "\"Phase distortion\""}},
        {"urn:vx-modules:audio_osc_a_hq", {"PhaseDist bell (HQ)"}},
        {"urn:vx-modules:pan", {"Name:        Volume", "\"Linear (-6 dB centre)\"", "port-groups#left"}},
        {"urn:vx-modules:voice", {"Class:             Instrument Plugin", "Symbol:      midi_in", "AtomPort",
                                  "Symbol:      cutoff", "\"PhaseDist A\"", "\"Notch\"", "Symbol:      amp_sustain",
                                  "Symbol:      latency", "Designation: http://lv2plug.in/ns/lv2core#latency",
                                  "Bass: Fat Saws", "Lead: Hard Sync", "FX: Resonant Sweep"}},
    };
    for (const Case& c : cases) {
        // With the system's bundles too, so that lilv knows the plug-in classes.
        const CommandResult info = run(std::string("LV2_PATH=\"$LV2_PATH:/usr/lib/lv2\" lv2info '") + c.uri + "'");
        ASSERT_EQ(info.exitCode, 0) << info.output;
        for (const std::string& text : c.expected) EXPECT_NE(info.output.find(text), std::string::npos) << c.uri << ": " << text;
    }
}

TEST(Lv2, TheBundlesValidate) {
    std::string files;
    for (const char* bundle : {"/vx-modules.lv2/", "/vx-fixtures.lv2/"})
        for (const auto& entry : std::filesystem::directory_iterator(kFolder + bundle))
            if (entry.path().extension() == ".ttl") files += " '" + entry.path().string() + "'";
    const CommandResult result = run("lv2_validate" + files);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("Found 0 errors"), std::string::npos) << result.output;
}

// The DAW's headless session tool (ardour7-lua or a later one), when it is installed: each plug-in inserted with
// its defaults on a bus fed by a sine sounds, none muted by its "Active" pin; bypassed with the mixer's button the
// effects pass their input (the bus is as loud as a bus with no plug-in), the oscillators fall silent; the DAW's
// generic controls show the musician's names, ranges and scales.
TEST(Lv2, EveryPluginSoundsWhenInsertedInTheDawAndBypassPasses) {
    TempFolder temp;
    const std::string daw = dawSessionCommand(temp);
    if (daw.empty()) GTEST_SKIP() << whyNoDaw();
    struct Case {
        const char* uri;
        bool passes; // bypassed, the input passes; otherwise silence
    };
    const Case cases[] = {{"urn:vx-modules:audio_osc_a", false}, {"urn:vx-modules:svar_filter_cascade", true},
                          {"urn:vx-modules:panner", true},       {"urn:vx-modules:x_mix", true},
                          {"urn:vx-modules:oscillator", false},  {"urn:vx-modules:filter", true},
                          {"urn:vx-modules:pan", true},          {"urn:vx-modules:mixer", true}};
    std::string command = "VX_ARDOUR_SESSION='" + temp.file("session") + "' " + daw +
                          " '" VX_TEST_SOURCE_DIR "/tests/fixtures/ardour_insert.lua'";
    for (const Case& c : cases) command += std::string(" '") + c.uri + "'";
    const CommandResult result = run(command);
    auto level = [&](const std::string& what) {
        const auto at = result.output.find(what + " ");
        EXPECT_NE(at, std::string::npos) << what << " was not measured:\n" << result.output;
        return at == std::string::npos ? NAN : std::strtod(result.output.c_str() + at + what.size() + 1, nullptr);
    };
    // The generic controls as the DAW shows them: the musician's names, ranges and scales.
    for (const char* described : {"urn:vx-modules:filter | Cutoff | 20.0 | 16000.0 | log true | toggled false | enum false",
                                  "urn:vx-modules:filter | Response | 0.0 | 5.0 | log false | toggled false | enum true",
                                  "urn:vx-modules:filter | Active | 0.0 | 1.0 | log false | toggled true",
                                  "urn:vx-modules:pan | Volume | -70.0 | 6.0 | log false",
                                  "urn:vx-modules:pan | Pan | -100.0 | 100.0",
                                  "urn:vx-modules:mixer | Mix | 0.0 | 100.0",
                                  "urn:vx-modules:oscillator | Pitch | 0.0 | 127.0",
                                  "urn:vx-modules:oscillator | Ceiling | 100.0 | 22050.0 | log true"})
        EXPECT_NE(result.output.find(std::string("describe ") + described), std::string::npos) << described;
    const double input = level("level input");
    for (const Case& c : cases) {
        EXPECT_GT(level(std::string("level ") + c.uri), -40.0) << c.uri << " is silent as inserted";
        const double bypassed = level(std::string("bypassed ") + c.uri);
        if (c.passes)
            EXPECT_NEAR(bypassed, input, 0.1) << c.uri << ": bypassed, the input does not pass";
        else
            EXPECT_LT(bypassed, -100.0) << c.uri << ": a bypassed oscillator sounds";
    }
}

// A session the DAW saved with the plug-ins of the first releases (tests/fixtures/ardour_saved_session: the URIs,
// symbols and volt ranges of then, values set away from their defaults) opens with its values, and each plug-in
// sounds on its bus.
TEST(Lv2, ASessionSavedWithTheFirstReleasesLoadsWithItsValues) {
    TempFolder temp;
    const std::string daw = dawSessionCommand(temp);
    if (daw.empty()) GTEST_SKIP() << whyNoDaw();
    std::filesystem::create_directories(temp.file("session"));
    std::filesystem::copy_file(VX_TEST_SOURCE_DIR "/tests/fixtures/ardour_saved_session/saved.ardour",
                               temp.file("session/saved.ardour"));
    const CommandResult result = run("VX_ARDOUR_SESSION='" + temp.file("session") + "' " + daw +
                                     " '" VX_TEST_SOURCE_DIR "/tests/fixtures/ardour_load_saved.lua'");
    const std::map<std::string, double> saved = {
        {"VX_SVar_Filter_Cascade (volts) Cutoff (0-10v coeff)", 2.5}, {"VX_SVar_Filter_Cascade (volts) Res 0-10v", 6.5},
        {"VX_SVar_Filter_Cascade (volts) Filter Choice", 2},          {"VX_SVar_Filter_Cascade (volts) Cascade", 4},
        {"VX_SVar_Filter_Cascade (volts) Res Balancing", 0},          {"VX_Panner2 (volts) Volume", 7.5},
        {"VX_Panner2 (volts) Pan +/-5", -3},                          {"VX_Panner2 (volts) Pan_Mode", 3},
        {"VX_X_Mix (volts) Mix +/-5", 2},                             {"VX_X_Mix (volts) Mix Mode", 1},
        {"VX_Audio_Osc_A (volts) Pitch", 4.25},                       {"VX_Audio_Osc_A (volts) Waveform A", 1},
        {"VX_Audio_Osc_A (volts) Harmonics A", 64},                   {"VX_Audio_Osc_A (volts) Smoothing", 25}};
    for (const auto& [control, value] : saved) {
        const auto at = result.output.find("value " + control + " ");
        ASSERT_NE(at, std::string::npos) << control << " is not in the loaded session:\n" << result.output;
        EXPECT_EQ(std::strtod(result.output.c_str() + at + 7 + control.size(), nullptr), value) << control;
    }
    for (const char* plugin : {"VX_SVar_Filter_Cascade (volts)", "VX_Panner2 (volts)", "VX_X_Mix (volts)", "VX_Audio_Osc_A (volts)"}) {
        const auto at = result.output.find(std::string("level ") + plugin + " ");
        ASSERT_NE(at, std::string::npos) << plugin << " was not measured:\n" << result.output;
        EXPECT_GT(std::strtod(result.output.c_str() + at + 7 + std::strlen(plugin), nullptr), -40.0) << plugin << " is silent";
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
        const auto vx = renderWithVxhost(patch);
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

// A control moved again while its smoothing ramp is still under way ramps on from where the ramp is: no step.
// The mixer in its Balanced law passes A = 1 with gain (5 - mix) / 10, so its output is the ramp itself.
TEST(Lv2, AChangeDuringASmoothingRampRampsOnFromWhereItIs) {
    BridgeHost mix("urn:vx-modules:x_mix");
    const int n = 2000, second = 1200; // the first change before sample 1000, the second 200 samples into its ramp
    std::vector<float> a(n, 1.0f), b(n, 0.0f), out(n, 9.0f);
    float mixVolts = -5.0f, mode = 0.0f, active = 1.0f, smoothing = 10.0f; // 441 samples at 44.1 kHz
    mix.connect(2, &mixVolts);
    mix.connect(4, &mode);
    mix.connect(5, &active);
    mix.connect(6, &smoothing);
    auto runFrom = [&](int at, int count) {
        mix.connect(0, a.data() + at);
        mix.connect(1, b.data() + at);
        mix.connect(3, out.data() + at);
        mix.run(static_cast<uint32_t>(count));
    };
    mix.activate();
    runFrom(0, 1000);
    mixVolts = 5.0f;
    runFrom(1000, second - 1000);
    mixVolts = -5.0f;
    runFrom(second, n - second);
    // The bridge moves a control along a smooth step (3t^2 - 2t^3 of the fraction t of its 441 samples).
    auto line = [](double from, double to, int t) {
        const double x = std::min(t, 441) / 441.0;
        return from + (to - from) * (x * x * (3.0 - 2.0 * x));
    };
    const double atSecond = line(-5.0, 5.0, second - 1000);
    for (int i = 0; i < n; ++i) {
        const double volts = i < 1000 ? -5.0 : i < second ? line(-5.0, 5.0, i - 1000) : line(atSecond, -5.0, i - second);
        ASSERT_NEAR(out[i], 0.5 - volts / 10.0, 1e-6) << "sample " << i;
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
    std::vector<uint8_t> bytes;
};

// A control of VX Voice moved at the start of run `run` (-1: from the start) to `value`.
struct ControlMove {
    int run;
    uint32_t port;
    float value;
};

// One run of VX Voice: its length, the MIDI atoms it carries (at frames of the run), and whether the host
// deactivates and activates the plug-in before it.
struct InstrumentRun {
    uint32_t frames;
    std::vector<MidiNote> notes;
    bool reactivate = false;
};

// An atom sequence of MIDI events (`notes`, at frames of the run) into `buffer`, as a host hands it to VX Voice.
void writeSequence(uint8_t* buffer, const std::vector<MidiNote>& notes, BridgeHost& voice) {
    auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(buffer);
    sequence->atom.type = voice.urid(LV2_ATOM__Sequence);
    sequence->atom.size = sizeof(LV2_Atom_Sequence_Body);
    sequence->body.unit = 0;
    sequence->body.pad = 0;
    for (const MidiNote& note : notes) {
        auto* event = reinterpret_cast<LV2_Atom_Event*>(buffer + sizeof(LV2_Atom) + sequence->atom.size);
        event->time.frames = note.clock;
        event->body.type = voice.urid(LV2_MIDI__MidiEvent);
        event->body.size = static_cast<uint32_t>(note.bytes.size());
        std::memcpy(event + 1, note.bytes.data(), note.bytes.size());
        sequence->atom.size += static_cast<uint32_t>(sizeof(LV2_Atom_Event) + ((note.bytes.size() + 7) & ~std::size_t{7}));
    }
}

// VX Voice driven by a host of ours through `runs`, the controls at their defaults but for `moves` (a move's run
// indexes `runs`). Answers the left and right outputs of all runs one after the other; the buffers hold NaN before
// each run, so a frame the plug-in does not write shows. `latencies`, when given, receives the latency port's value
// after each run.
// With `worker`, the host offers its worker, whose jobs run on a thread of their own beside the runs.
std::array<std::vector<float>, 2> driveInstrument(const std::vector<InstrumentRun>& runs,
                                                  const std::vector<ControlMove>& moves = {},
                                                  std::vector<float>* latencies = nullptr, bool worker = false) {
    BridgeHost voice("urn:vx-modules:voice", 48000.0, worker);
    std::vector<std::thread> jobs;
    EXPECT_TRUE(voice.valid());
    if (!voice.valid()) return {};
    std::size_t total = 0;
    for (const InstrumentRun& run : runs) total += run.frames;
    std::array<std::vector<float>, 2> out{std::vector<float>(total, NAN), std::vector<float>(total, NAN)};
    std::vector<float> controls(lv2::kVoicePortCount, 0.0f);
    for (std::size_t p = 3; p < lv2::kVoicePortCount; ++p) controls[p] = lv2::kVoicePorts[p].defaultValue;
    alignas(8) uint8_t buffer[8192];
    for (uint32_t p = 3; p < lv2::kVoicePortCount; ++p) voice.connect(p, &controls[p]);
    voice.activate();
    std::size_t at = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        for (const ControlMove& move : moves)
            if (move.run == static_cast<int>(r) || (r == 0 && move.run < 0)) controls[move.port] = move.value;
        if (runs[r].reactivate) {
            voice.deactivate();
            voice.activate();
        }
        writeSequence(buffer, runs[r].notes, voice);
        voice.connect(0, buffer);
        voice.connect(1, out[0].data() + at);
        voice.connect(2, out[1].data() + at);
        const uint32_t latency = lv2::voicePortOf(lv2::VoicePortKind::LatencyOut);
        controls[latency] = NAN; // the plug-in writes it
        voice.run(runs[r].frames);
        if (std::thread job = voice.runWorkBeside(); job.joinable()) jobs.push_back(std::move(job));
        if (latencies) latencies->push_back(controls[latency]);
        at += runs[r].frames;
    }
    for (std::thread& job : jobs) job.join();
    return out;
}

// `notes` at clocks from the start, in `runs` runs of `frames`, the controls moved as `moves` say.
std::array<std::vector<float>, 2> playInstrument(const std::vector<MidiNote>& notes, int runs, int frames,
                                                 const std::vector<ControlMove>& moves = {}, bool worker = false) {
    std::vector<InstrumentRun> plan(static_cast<std::size_t>(runs), InstrumentRun{static_cast<uint32_t>(frames), {}});
    for (const MidiNote& note : notes)
        plan[static_cast<std::size_t>(note.clock / frames)].notes.push_back({note.clock % frames, note.bytes});
    return driveInstrument(plan, moves, nullptr, worker);
}

nlohmann::json readJson(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    return nlohmann::json::parse(in);
}

uint32_t portOf(const std::string& symbol) {
    for (uint32_t p = 0; p < lv2::kVoicePortCount; ++p)
        if (symbol == lv2::kVoicePorts[p].symbol) return p;
    ADD_FAILURE() << "no control " << symbol;
    return 0;
}

// vxhost render of `patch` with `notes` as its events, at the instrument's rate and block.
std::vector<std::vector<float>> renderVoicePatch(nlohmann::json patch, const std::vector<MidiNote>& notes, int total) {
    for (const MidiNote& note : notes) patch["midi"]["events"].push_back({note.clock, note.bytes});
    TempFolder temp;
    temp.write("voice.json", patch.dump());
    const CommandResult rendered = runVxhost("render '" + temp.file("voice.json") + "' --modules '" + kFolder +
                                             "/vx-modules.lv2' --rate 48000 --block 64 --length " + std::to_string(total) +
                                             " -o '" + temp.file("voice.wav") + "'");
    EXPECT_EQ(rendered.exitCode, 0) << rendered.output;
    return readWavChannels(temp.file("voice.wav"));
}

// vxhost's render of the instrument's patch with `notes` at their clocks, `total` samples at 48 kHz in blocks of 64.
std::vector<std::vector<float>> renderInstrument(const std::vector<MidiNote>& notes, int total) {
    return renderVoicePatch(readJson(kFolder + "/vx-modules.lv2/vx_voice.json"), notes, total);
}


// The instrument through a host of ours that sends MIDI atoms equals vxhost rendering the same notes.
TEST(Lv2, TheInstrumentPlaysWhatVxhostRendersOfTheSameNotes) {
    // Soft enough that the output guard (which only lowers what would pass full scale) stays idle.
    const std::vector<MidiNote> notes = {{100, {0x90, 60, 40}}, {1500, {0x90, 67, 30}}, {3000, {0x80, 60, 0}},
                                         {4000, {0x80, 67, 0}}, {5000, {0xB0, 74, 90}}, {5200, {0x90, 64, 50}}};
    const int runs = 16, frames = 512, total = runs * frames;
    const auto played = playInstrument(notes, runs, frames);
    const auto vx = renderInstrument(notes, total);
    ASSERT_EQ(vx.size(), 2u);
    EXPECT_EQ(vx[0], played[0]);
    EXPECT_EQ(vx[1], played[1]);
    EXPECT_GT(*std::max_element(played[0].begin(), played[0].end()), 0.01f);
}

// Notes on the first clock of an engine block, and runs of lengths that are no multiple of the block: the FIFO
// then holds frames rendered ahead, and the latency port says by how much every note is delayed. Each run's notes
// played at their clocks plus the latency reported for that run are exactly what vxhost renders; runs that are
// multiples of the block report 0, steady runs of n the bound 64 - gcd(n, 64), any pattern at most 63.
TEST(Lv2, TheInstrumentReportsItsLatencyAndPlaysTheNotesThatLate) {
    const std::vector<MidiNote> notes = {{128, {0x90, 60, 40}}, {1536, {0x90, 67, 30}}, {3008, {0x80, 60, 0}},
                                         {4032, {0x80, 67, 0}}, {4096, {0x90, 64, 50}}, {5000, {0x80, 64, 0}}};
    const struct {
        const char* what;
        std::vector<uint32_t> runs; // repeated to 6000 frames
        float latency;              // reported after the last run
    } cases[] = {
        {"runs of 512", {512}, 0}, {"runs of 64 and 128", {64, 128}, 0}, {"runs of 100", {100}, 60},
        {"runs of 48", {48}, 48}, {"runs of 32", {32}, 32}, {"a DAW's split runs", {256, 100, 7, 1000, 64, 33, 1}, 61}, // the most held ahead
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<InstrumentRun> plan;
        std::vector<int> starts;
        for (int at = 0; at < 6000;) {
            const int frames = std::min<int>(static_cast<int>(c.runs[plan.size() % c.runs.size()]), 6000 - at);
            plan.push_back({static_cast<uint32_t>(frames), {}});
            starts.push_back(at);
            for (const MidiNote& note : notes) {
                if (note.clock >= at && note.clock < at + frames) plan.back().notes.push_back({note.clock - at, note.bytes});
            }
            at += frames;
        }
        std::vector<float> latencies;
        const auto played = driveInstrument(plan, {}, &latencies);
        ASSERT_EQ(latencies.size(), plan.size());
        EXPECT_EQ(latencies.back(), c.latency);
        std::vector<MidiNote> late;
        for (std::size_t r = 0; r < plan.size(); ++r) {
            if (r > 0) {
                EXPECT_GE(latencies[r], latencies[r - 1]) << "the latency fell at run " << r;
            }
            for (const MidiNote& note : plan[r].notes)
                late.push_back({starts[r] + note.clock + static_cast<int>(latencies[r]), note.bytes});
        }
        const auto vx = renderInstrument(late, 6000);
        ASSERT_EQ(vx.size(), 2u);
        for (std::size_t ch = 0; ch < 2; ++ch) {
            ASSERT_EQ(vx[ch].size(), played[ch].size());
            const auto differ = std::mismatch(vx[ch].begin(), vx[ch].end(), played[ch].begin());
            EXPECT_TRUE(differ.first == vx[ch].end()) << "channel " << ch << " differs from sample " << differ.first - vx[ch].begin();
        }
        EXPECT_GT(*std::max_element(played[0].begin(), played[0].end()), 0.01f);
    }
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
    std::vector<float> left(kFrames), right(kFrames), controls(lv2::kVoicePortCount, 0.0f);
    for (uint32_t p = 3; p < lv2::kVoicePortCount; ++p) {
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


// Soft enough that no preset reaches the output guard (which only ever lowers what would go beyond full scale).
const std::vector<MidiNote> kPhrase = {{100, {0x90, 57, 50}},  {300, {0x90, 64, 40}},   {1200, {0xB0, 74, 90}},
                                       {1500, {0xB0, 1, 100}}, {2000, {0xE0, 0, 80}},   {2500, {0x80, 57, 0}},
                                       {2600, {0xD0, 60}},     {3300, {0x80, 64, 0}}};

// "" when `a` and `b` hold the same samples, else where and how they first differ.
std::string firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return "lengths " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && !(std::isnan(a[i]) && std::isnan(b[i])))
            return "sample " + std::to_string(i) + ": " + std::to_string(a[i]) + " and " + std::to_string(b[i]);
    return "";
}

// Every preset of the bank (and the bundle's patch at the defaults): the instrument with the preset's controls
// plays, sample for sample, what vxhost renders of the preset's patch file with the same messages.
TEST(Lv2, EveryVoicePresetPlaysWhatVxhostRendersOfItsPatchFile) {
    const int runs = 8, frames = 512, total = runs * frames;
    std::vector<std::string> files = {kFolder + "/vx-modules.lv2/vx_voice.json"};
    for (const auto& file : std::filesystem::directory_iterator(std::string(VX_TEST_SOURCE_DIR) + "/examples/voice-presets"))
        files.push_back(file.path().string());
    EXPECT_GE(files.size(), 17u) << "the bank holds at least sixteen presets";
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const nlohmann::json patch = readJson(file);
        std::vector<ControlMove> moves;
        const nlohmann::json controls = patch.contains("_controls") ? patch["_controls"] : nlohmann::json::object();
        for (const auto& [symbol, value] : controls.items())
            moves.push_back({-1, portOf(symbol), value.get<float>()});
        const auto played = playInstrument(kPhrase, runs, frames, moves);
        const auto rendered = renderVoicePatch(patch, kPhrase, total);
        ASSERT_EQ(rendered.size(), 2u);
        EXPECT_EQ(firstDifference(rendered[0], played[0]), "");
        EXPECT_EQ(firstDifference(rendered[1], played[1]), "");
        EXPECT_GT(*std::max_element(played[0].begin(), played[0].end()), 0.002f) << "silent";
    }
}

// Each knob that moves a controller, moved over held notes: the instrument plays what vxhost renders of its patch
// with a message of that controller at the same clock (its volts range narrowed to the knob's value, so any value
// of the message lands on it), smoothing included.
TEST(Lv2, KnobMovesOverHeldNotesPlayWhatVxhostRenders) {
    // Below the output guard, the mod wheel up (for the vibrato's knobs).
    const std::vector<MidiNote> held = {{50, {0xB0, 1, 127}}, {100, {0x90, 57, 30}}, {200, {0x90, 69, 25}}};
    const int runs = 10, frames = 512, total = runs * frames, moveRun = 4;
    const nlohmann::json base = readJson(kFolder + "/vx-modules.lv2/vx_voice.json");
    for (uint32_t p = 0; p < lv2::kVoicePortCount; ++p) {
        const lv2::VoicePortSpec& port = lv2::kVoicePorts[p];
        if (port.drive != lv2::VoiceDrive::Controller) continue;
        SCOPED_TRACE(port.symbol);
        // Half way to the far end of its range (resonance at its top would meet the output guard).
        const float far = port.defaultValue == port.maximum ? port.minimum : port.maximum;
        const float value = port.defaultValue + (far - port.defaultValue) / 2;
        nlohmann::json patch = base;
        const double volts = lv2::controlVolts(port, value, 48000.0);
        std::vector<MidiNote> notes = held;
        for (nlohmann::json& cc : patch["midi"]["cc"])
            if (cc["pin"] == port.pin || (port.pin2 && cc["pin"] == port.pin2)) {
                cc["volts"] = {volts, volts};
                notes.push_back({moveRun * frames, {0xB0, static_cast<uint8_t>(cc["number"].get<int>()), 64}});
            }
        ASSERT_FALSE(notes.size() == held.size()) << "no controller on " << port.pin;
        const auto played = playInstrument(held, runs, frames, {{moveRun, p, value}});
        const auto rendered = renderVoicePatch(patch, notes, total);
        ASSERT_EQ(rendered.size(), 2u);
        EXPECT_EQ(firstDifference(rendered[0], played[0]), "");
        EXPECT_EQ(firstDifference(rendered[1], played[1]), "");
        const auto at = static_cast<std::ptrdiff_t>(moveRun * frames);
        const auto unmoved = playInstrument(held, runs, frames);
        EXPECT_TRUE(std::equal(unmoved[0].begin(), unmoved[0].begin() + at, played[0].begin())) << "changed too early";
        EXPECT_NE(unmoved[0], played[0]) << "the knob changed nothing";
    }
}

// Resonance moved from 0 to 95 % over a held note, in 256-frame runs at 48 kHz, the voice near -6 dBFS: the
// filter reads resonance once per call, and while the controller's 10 ms line moves the engine calls it in pieces
// of 16 samples. The high-passed peak around the move is the README's figure (printed): -108 dBFS, where calls of
// whole 64-sample blocks stepped at -99. Sines through a low-pass at 300 Hz keep the signal itself far below the
// high-pass.
TEST(Lv2, TheInstrumentsResonanceMovesWithoutAClick) {
    const int period = 256, runs = 38, change = 18 * period;
    std::vector<ControlMove> moves;
    for (const auto& [symbol, value] : std::vector<std::pair<const char*, float>>{
             {"osc1_wave", 0}, {"osc1_wave2", 0}, {"osc2_wave", 0}, {"cutoff", 300}, {"filter_stages", 4},
             {"filter_env", 0}, {"key_track", 0}, {"filter_velocity", 0}, {"amp_sustain", 100}, {"volume", -10}, {"resonance", 0}})
        moves.push_back({-1, portOf(symbol), value});
    moves.push_back({change / period, portOf("resonance"), 95});
    const auto out = playInstrument({{0, {0x90, 48, 100}}}, runs, period, moves);
    double click = -200.0, before = -200.0;
    for (const auto& channel : out) {
        click = std::max(click, clickDb(channel, change - 64, change + 1500));
        before = std::max(before, clickDb(channel, 2000, change - 64));
    }
    ASSERT_LT(before, -80.0) << "the signal itself passes the high-pass: no measurement";
    EXPECT_GT(*std::max_element(out[0].begin() + change, out[0].end()), 0.01f);
    std::printf("click VX Voice resonance: %.1f dBFS\n", click);
    EXPECT_LT(click, -104.0) << "the filter called in whole blocks while resonance moves";
}

// The list controls (waveforms, wave mode, response, stages) change a held note in the run after the knob moved;
// a change while no note sounds is simply taken by the next one.
TEST(Lv2, TheInstrumentsListControlsChangeAHeldNote) {
    const std::vector<MidiNote> held = {{100, {0x90, 57, 100}}};
    const int runs = 12, frames = 512, changeRun = 6;
    const auto unchanged = playInstrument(held, runs, frames);
    const struct {
        const char* symbol;
        float value;
    } changes[] = {{"osc1_wave", 0.0f}, {"osc2_wave", 5.0f}, {"osc1_mode", 1.0f}, {"filter_type", 2.0f}, {"filter_stages", 6.0f}};
    for (const auto& change : changes) {
        SCOPED_TRACE(change.symbol);
        const auto changed = playInstrument(held, runs, frames, {{changeRun, portOf(change.symbol), change.value}});
        const auto at = static_cast<std::ptrdiff_t>(changeRun * frames);
        EXPECT_TRUE(std::equal(unchanged[0].begin(), unchanged[0].begin() + at, changed[0].begin())) << "changed too early";
        EXPECT_FALSE(std::equal(unchanged[0].begin() + at, unchanged[0].begin() + at + frames, changed[0].begin() + at))
            << "the held note did not change in the run of the change";
    }
    // Before any note: the first note sounds as if the control had been set from the start.
    const std::vector<MidiNote> late = {{3000, {0x90, 57, 100}}};
    const auto setFirst = playInstrument(late, runs, frames, {{0, portOf("osc1_wave"), 0.0f}});
    const auto setEarly = playInstrument(late, runs, frames, {{2, portOf("osc1_wave"), 0.0f}});
    EXPECT_EQ(setFirst[0], setEarly[0]);
}

// What a host may do besides plain runs: a run longer than the engine's FIFO (every frame written, the same
// samples as shorter runs), a run of no frames whose note waits for the next run, deactivate and activate (silence,
// then a note as from a fresh instance), and a message with a data byte of 0x80 or more (dropped, not note 72).
TEST(Lv2, TheInstrumentWritesEveryFrameKeepsEveryNoteAndStartsOverOnActivation) {
    const MidiNote on = {100, {0x90, 60, 100}};
    auto left = [](const std::array<std::vector<float>, 2>& out) { return out[0]; };
    auto slice = [](const std::vector<float>& v, std::size_t from, std::size_t count) {
        return std::vector<float>(v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(from + count));
    };
    const auto inFourRuns = left(driveInstrument({{5000, {on}}, {5000, {}}, {5000, {}}, {5000, {}}}));
    const auto inOneRun = left(driveInstrument({{20000, {on}}}));
    EXPECT_EQ(inOneRun, inFourRuns);
    EXPECT_GT(*std::max_element(inOneRun.begin() + 16384, inOneRun.end()), 0.01f);

    const auto atFirstFrame = left(driveInstrument({{512, {}}, {512, {{0, {0x90, 60, 100}}}}, {4096, {}}}));
    const auto inEmptyRun = left(driveInstrument({{512, {}}, {0, {{0, {0x90, 60, 100}}}}, {512, {}}, {4096, {}}}));
    EXPECT_EQ(inEmptyRun, atFirstFrame);

    const auto fresh = left(driveInstrument({{4096, {on}}}));
    const auto again = left(driveInstrument({{4096, {on}}, {4096, {}, true}, {4096, {on}, true}}));
    EXPECT_GT(*std::max_element(again.begin(), again.begin() + 4096), 0.01f);
    EXPECT_EQ(slice(again, 4096, 4096), std::vector<float>(4096, 0.0f)) << "the held note sounds after re-activation";
    EXPECT_EQ(slice(again, 8192, 4096), fresh);

    const auto masked = left(driveInstrument({{4096, {{100, {0x90, 200, 100}}}}}));
    EXPECT_EQ(masked, std::vector<float>(4096, 0.0f)) << "[144, 200, 100] played as note 72";
}

// Every order a host may use with VX Voice: ports connected in reverse order, the controls connected only after
// the first run (NaN there: their defaults), outputs connected only after the first run, runs of 0 samples and of
// lengths that are no multiple of the block, buffers that move between runs (NaN before each), deactivate and
// activate again. Each plays, sample for sample, what the plain order plays of a note at the first frame: defined
// from the first sample on. The memcheck run of the test (ctest's Lv2.instrument_memcheck) finds any read of
// memory nobody wrote.
TEST(Lv2, EveryHostOrderGivesTheInstrumentADefinedFirstSample) {
    const std::vector<MidiNote> note = {{0, {0x90, 60, 100}}};
    struct Order {
        bool reversed = false, controlsLate = false, outputsLate = false, again = false;
    };
    auto session = [&](Order order, const std::vector<uint32_t>& runs) {
        BridgeHost voice("urn:vx-modules:voice", 48000.0);
        std::vector<float> controls(lv2::kVoicePortCount), result;
        for (std::size_t p = 3; p < lv2::kVoicePortCount; ++p) controls[p] = lv2::kVoicePorts[p].defaultValue;
        alignas(8) uint8_t midi[1024];
        for (int pass = 0; pass < (order.again ? 2 : 1); ++pass) {
            result.clear();
            voice.activate();
            for (std::size_t r = 0; r < runs.size(); ++r) {
                std::vector<float> left(std::max<uint32_t>(runs[r], 1), NAN), right(left.size(), NAN);
                const bool outputs = !(order.outputsLate && r == 0), knobs = !(order.controlsLate && r == 0);
                writeSequence(midi, r == 0 ? note : std::vector<MidiNote>{}, voice);
                for (uint32_t k = 0; k < lv2::kVoicePortCount; ++k) {
                    const uint32_t p = order.reversed ? static_cast<uint32_t>(lv2::kVoicePortCount) - 1 - k : k;
                    void* data = knobs ? &controls[p] : nullptr;
                    if (p == 0) data = midi;
                    if (p == 1) data = outputs ? left.data() : nullptr;
                    if (p == 2) data = outputs ? right.data() : nullptr;
                    voice.connect(p, data);
                }
                voice.run(runs[r]);
                if (outputs) result.insert(result.end(), left.begin(), left.begin() + runs[r]);
            }
            voice.deactivate();
        }
        return result;
    };
    const auto plain = session({}, {256, 256});
    ASSERT_EQ(plain.size(), 512u);
    for (float v : plain) ASSERT_TRUE(std::isfinite(v));
    EXPECT_GT(*std::max_element(plain.begin(), plain.end()), 0.01f);
    EXPECT_EQ(session({.reversed = true}, {256, 256}), plain) << "connected in reverse order";
    EXPECT_EQ(session({.controlsLate = true}, {256, 256}), plain) << "controls connected after the first run";
    EXPECT_EQ(session({}, {0, 256, 0, 256}), plain) << "runs of 0 samples";
    EXPECT_EQ(session({}, {100, 7, 405}), plain) << "runs that are no multiple of the block";
    EXPECT_EQ(session({.again = true}, {256, 256}), plain) << "deactivated and activated again";
    EXPECT_EQ(session({.outputsLate = true}, {256, 256}), std::vector<float>(plain.begin() + 256, plain.end()))
        << "outputs connected after the first run: the second run as in the plain order";
}

// Each control moved alone, over a note and before the next: among the pins the voice patch's MIDI section
// drives, exactly the pins the control names change in the trace (the wrong pin is what a knob bound by position
// drove), the notes' pitch for glide and bend.
TEST(Lv2, EachVoiceKnobMovedAloneChangesExactlyThePinsItNames) {
    const std::string bundle = kFolder + "/vx-modules.lv2/";
    const nlohmann::json patch = readJson(bundle + "vx_voice.json");
    const nlohmann::json& midi = patch["midi"];
    std::set<std::string> driven = {midi["note"].get<std::string>(), midi["gate"]["pin"].get<std::string>()};
    for (const auto& e : midi["envelopes"]) driven.insert(e["pin"].get<std::string>());
    for (const auto& c : midi["cc"]) driven.insert(c["pin"].get<std::string>());
    for (const char* list : {"on_note", "on_silent"})
        for (const auto& [pin, value] : midi[list].items()) driven.insert(pin);
    const std::vector<MidiNote> notes = {{0, {0x90, 60, 100}},      {9000, {0xE0, 0, 100}}, {12000, {0x80, 60, 0}},
                                         {30000, {0x90, 62, 100}}, {40000, {0x80, 62, 0}}};
    const int frames = 1024, runs = 56, moveRun = 8;
    // The trace lines of each driven pin ("MODULE:PIN", voices together), with or without the move.
    auto play = [&](int port, float value) {
        TempFolder temp;
        std::FILE* file = std::fopen(temp.file("t.jsonl").c_str(), "w");
        {
            host::TraceWriter trace(file);
            lv2::VoiceInstrument instrument(48000.0, bundle, &trace);
            std::vector<float> left(frames), right(frames);
            for (int r = 0; r < runs; ++r) {
                if (port >= 0 && r == moveRun) instrument.setControl(static_cast<uint32_t>(port), value);
                std::vector<host::MidiEvent> events;
                for (const MidiNote& note : notes)
                    if (note.clock >= r * frames && note.clock < (r + 1) * frames) {
                        host::MidiEvent e;
                        e.clock = note.clock - r * frames;
                        e.size = static_cast<uint8_t>(note.bytes.size());
                        std::copy(note.bytes.begin(), note.bytes.end(), e.bytes);
                        events.push_back(e);
                    }
                instrument.run(frames, events, left.data(), right.data());
            }
        }
        std::fclose(file);
        std::map<std::string, std::vector<std::string>> lines;
        std::ifstream in(temp.file("t.jsonl"));
        for (std::string line; std::getline(in, line);) {
            const nlohmann::json event = nlohmann::json::parse(line);
            if (event["event"] != "notify") continue;
            std::string module = event["module"];
            module = module.substr(0, module.find('#'));
            const std::string pin = module + ":" + event["pin"].get<std::string>();
            if (driven.count(pin)) lines[pin].push_back(line);
        }
        return lines;
    };
    const auto still = play(-1, 0.0f);
    for (uint32_t p = 0; p < lv2::kVoicePortCount; ++p) {
        const lv2::VoicePortSpec& port = lv2::kVoicePorts[p];
        if (port.drive == lv2::VoiceDrive::None) continue;
        SCOPED_TRACE(port.symbol);
        float value = port.defaultValue == port.maximum ? port.minimum : port.maximum;
        // A shorter release: the voice still goes silent when the longer one ends, so the next note finds it.
        if (port.drive == lv2::VoiceDrive::Release) value = 100.0f;
        std::set<std::string> expected;
        if (port.drive == lv2::VoiceDrive::Glide || port.drive == lv2::VoiceDrive::Bend)
            expected.insert(midi["note"].get<std::string>());
        for (const char* pin : {port.pin, port.pin2})
            if (pin) expected.insert(pin);
        std::set<std::string> changed;
        const auto moved = play(static_cast<int>(p), value);
        for (const std::string& pin : driven) {
            const auto a = still.find(pin), b = moved.find(pin);
            if ((a == still.end()) != (b == moved.end()) || (a != still.end() && a->second != b->second)) changed.insert(pin);
        }
        EXPECT_EQ(changed, expected);
    }
}

// Level: one note at the defaults about -14 dBFS RMS while it sustains; sixteen notes at once never beyond full
// scale (the output guard), and still sounding.
TEST(Lv2, TheVoiceSitsAtAbout14dBFSAndASixteenNoteChordDoesNotClip) {
    const int runs = 40, frames = 1200; // one second
    const auto one = playInstrument({{0, {0x90, 60, 100}}}, runs, frames);
    double sum = 0.0;
    const std::size_t from = 24000, to = 48000; // the sustain
    for (std::size_t i = from; i < to; ++i) sum += one[0][i] * one[0][i];
    const double dbfs = 10.0 * std::log10(sum / static_cast<double>(to - from));
    EXPECT_NEAR(dbfs, -14.0, 1.5);
    std::vector<MidiNote> chord;
    for (int k = 0; k < 16; ++k) chord.push_back({0, {0x90, static_cast<uint8_t>(36 + 4 * k), 127}});
    const auto loud = playInstrument(chord, runs, frames);
    for (const auto& channel : loud) {
        float peak = 0.0f;
        for (float v : channel) peak = std::max(peak, std::fabs(v));
        EXPECT_LE(peak, 1.0f);
        EXPECT_GT(peak, 0.5f);
    }
}

// The bank's patch files are what vx_voice_presets makes of their controls (run `make voice-presets` after
// changing the voice patch or a preset's controls).
// The threads of this process: {scheduling policy, real-time priority} of each (from /proc/self/task).
std::vector<std::pair<int, int>> processThreads() {
    std::vector<std::pair<int, int>> threads;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream fields(stat.substr(stat.rfind(')') + 2)); // from field 3, the state, on
        std::vector<long> values;
        std::string field;
        while (fields >> field) values.push_back(std::strtol(field.c_str(), nullptr, 10));
        if (values.size() >= 39) threads.push_back({static_cast<int>(values[38]), static_cast<int>(values[37])});
    }
    return threads;
}

// A chord on VX Voice (activated here), the controls at their defaults but Threads at `threads`: eight runs of 256.
void runChordOnThreads(BridgeHost& voice, float threads) {
    std::vector<float> left(256), right(256), controls(lv2::kVoicePortCount, 0.0f);
    for (uint32_t p = 3; p < lv2::kVoicePortCount; ++p) {
        controls[p] = lv2::kVoicePorts[p].defaultValue;
        voice.connect(p, &controls[p]);
    }
    alignas(8) uint8_t buffer[4096];
    writeSequence(buffer, {{0, {0x90, 60, 50}}, {10, {0x90, 64, 50}}, {20, {0x90, 67, 50}}}, voice);
    voice.connect(0, buffer);
    voice.connect(1, left.data());
    voice.connect(2, right.data());
    voice.activate();
    controls[lv2::voicePortOf(lv2::VoicePortKind::Threads)] = threads;
    for (int r = 0; r < 8; ++r) voice.run(256);
}

// VX Voice through a host of ours, sixteen sounding voices: the Threads control at 4, or moved from run to run
// (1, 4, 2, 8 ...), plays the bytes of 1 thread, also while the host's worker starts the workers beside the runs.
// No run starts a thread: without the host's worker the workers come with the engine; with it an instance at
// Threads 1 starts none, and the host's worker starts them once a run asks for more.
TEST(Lv2, TheInstrumentPlaysTheSameSamplesOnAnyThreadCount) {
    const uint32_t threadsPort = lv2::voicePortOf(lv2::VoicePortKind::Threads);
    ASSERT_LT(threadsPort, lv2::kVoicePortCount);
    std::vector<MidiNote> notes;
    for (int v = 0; v < 16; ++v) notes.push_back({40 * v, {0x90, static_cast<uint8_t>(40 + 3 * v), 30}});
    for (int v = 0; v < 16; v += 3) notes.push_back({3000 + 50 * v, {0x80, static_cast<uint8_t>(40 + 3 * v), 0}});
    notes.push_back({4000, {0xB0, 74, 20}});
    const int runs = 24, frames = 256;
    std::thread([] {}).join(); // the thread sanitizer's own thread starts with the first other: before counting
    const struct {
        const char* what;
        std::vector<float> threads; // by run, repeated
        bool worker = false;
    } cases[] = {{"1 thread", {1}},
                 {"4 threads", {4}},
                 {"moved as it plays", {1, 4, 2, 8, 1, 3, 7, 2}},
                 {"moved as it plays, the workers started by the host's worker", {1, 4, 2, 8, 1, 3, 7, 2}, true}};
    std::array<std::vector<float>, 2> one;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ControlMove> moves;
        for (int r = 0; r < runs; ++r) moves.push_back({r, threadsPort, c.threads[static_cast<std::size_t>(r) % c.threads.size()]});
        const std::size_t before = processThreads().size();
        const auto played = playInstrument(notes, runs, frames, moves, c.worker);
        EXPECT_EQ(processThreads().size(), before) << "a thread outlived the plug-in";
        if (one[0].empty()) {
            one = played;
            EXPECT_GT(*std::max_element(one[0].begin(), one[0].end()), 0.01f);
            continue;
        }
        EXPECT_EQ(firstDifference(played[0], one[0]), "");
        EXPECT_EQ(firstDifference(played[1], one[1]), "");
    }
    const auto workers = static_cast<std::size_t>(std::min<long>(lv2::kMostVoiceThreads, std::thread::hardware_concurrency()) - 1);
    const std::size_t before = processThreads().size();
    {
        BridgeHost voice("urn:vx-modules:voice", 48000.0);
        ASSERT_TRUE(voice.valid());
        const std::size_t instantiated = processThreads().size();
        EXPECT_EQ(instantiated, before + workers) << "without the host's worker, the workers come with the engine";
        runChordOnThreads(voice, 8);
        EXPECT_EQ(processThreads().size(), instantiated);
    }
    BridgeHost voice("urn:vx-modules:voice", 48000.0, true);
    ASSERT_TRUE(voice.valid());
    runChordOnThreads(voice, 1);
    EXPECT_EQ(voice.runWork(), 0u);
    EXPECT_EQ(processThreads().size(), before) << "an instance at Threads 1 started a thread";
    runChordOnThreads(voice, 8);
    EXPECT_EQ(processThreads().size(), before) << "a run started a thread";
    EXPECT_EQ(voice.runWork(), 1u);
    EXPECT_EQ(processThreads().size(), before + workers);
}

// The voice threads take the real-time priority of the audio thread that runs the plug-in, through the host's
// worker; the host's log hears why not when they cannot (no worker, an audio thread of normal priority).
TEST(Lv2, TheInstrumentsThreadsTakeTheAudioThreadsPriority) {
    auto runWithThreads = [](BridgeHost& voice) {
        runChordOnThreads(voice, 4);
        voice.deactivate();
    };
    {
        BridgeHost voice("urn:vx-modules:voice", 48000.0);
        ASSERT_TRUE(voice.valid());
        runWithThreads(voice);
        EXPECT_EQ(voice.logged(), "VX Voice: the host offers no worker (work:schedule), so the voice threads run at normal priority\n");
    }
    {
        BridgeHost voice("urn:vx-modules:voice", 48000.0, true);
        ASSERT_TRUE(voice.valid());
        runWithThreads(voice);
        EXPECT_EQ(voice.runWork(), 1u) << "one request an activation";
        EXPECT_EQ(voice.logged(), "VX Voice: the host's audio thread runs without real-time scheduling: the voice threads run "
                                  "at normal priority, as it does\n");
    }
    // This thread as a host's real-time audio thread, where the system allows it.
    sched_param param{};
    param.sched_priority = 7;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) GTEST_SKIP() << "no real-time scheduling here";
    BridgeHost voice("urn:vx-modules:voice", 48000.0, true);
    ASSERT_TRUE(voice.valid());
    runWithThreads(voice);
    const std::size_t requests = voice.runWork(); // while the audio thread it names is still real-time
    const sched_param normal{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    EXPECT_EQ(requests, 1u);
    EXPECT_EQ(voice.logged(), "");
    long raised = 0;
    for (const auto& [policy, priority] : processThreads()) raised += policy == SCHED_FIFO && priority == 7;
    EXPECT_EQ(raised, std::min<long>(lv2::kMostVoiceThreads, std::thread::hardware_concurrency()) - 1);
}

TEST(Lv2, TheVoicePresetFilesAreUpToDate) {
    TempFolder temp;
    const std::string source = VX_TEST_SOURCE_DIR;
    std::filesystem::create_directories(temp.file("presets"));
    std::filesystem::copy_file(source + "/lv2/vx_voice.json", temp.file("vx_voice.json"));
    std::vector<std::string> names;
    for (const auto& file : std::filesystem::directory_iterator(source + "/examples/voice-presets")) {
        names.push_back(file.path().filename().string());
        std::filesystem::copy_file(file.path(), temp.file("presets/" + names.back()));
    }
    const CommandResult r = runCommand(std::string("'") + VX_TEST_VOICE_PRESETS_TOOL + "' '" + temp.file("vx_voice.json") +
                                       "' '" + temp.file("presets") + "'");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    auto text = [](const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(text(temp.file("vx_voice.json")), text(source + "/lv2/vx_voice.json"));
    for (const std::string& name : names)
        EXPECT_EQ(text(temp.file("presets/" + name)), text(source + "/examples/voice-presets/" + name)) << name;
}

} // namespace
} // namespace vx::test
