// The block scheduler through the host library: notification clocks, sleep, connections, and block-size
// invariance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "run/engine.h"
#include "host_error.h"
#include "test_support.h"

namespace vx::test {
namespace {

using host::Engine;
using host::ModuleLocator;

// Parses the patch, plays it to its end and answers one vector per output channel, in the order of
// the patch's outputs. Errors are left to propagate, which the error tests below rely on. The name
// test.json is what their messages begin with, and the folder "." is where relative audio files
// are looked up, hence ./missing.wav in one of them.
std::vector<std::vector<float>> renderPatch(const std::string& json, host::RenderOverrides overrides = {}) {
    const host::PatchSpec patch = host::parsePatch(json, "test.json", ".");
    Engine engine(patch, ModuleLocator({VX_TEST_MODULE_DIR}), overrides);
    std::vector<std::vector<float>> channels(engine.channelCount());
    engine.render([&](const float* const* buffers, int32_t frames) {
        for (std::size_t c = 0; c < channels.size(); ++c) channels[c].insert(channels[c].end(), buffers[c], buffers[c] + frames);
    });
    return channels;
}

// Renders a patch and answers its channels and its trace.
std::pair<std::vector<std::vector<float>>, std::string> renderWithTrace(const std::string& json) {
    char* text = nullptr;
    std::size_t size = 0;
    // The trace is written into memory. text and size hold the finished contents after fclose, so
    // the copy below waits for it, and the buffer belongs to this function, which frees it.
    std::FILE* traceFile = open_memstream(&text, &size);
    host::TraceWriter trace(traceFile);
    std::vector<std::vector<float>> channels;
    {
        // The scope ends the engine, which was given a pointer to the trace, before the file under
        // the trace is closed.
        Engine engine(host::parsePatch(json, "test.json", "."), ModuleLocator({VX_TEST_MODULE_DIR}), {}, &trace);
        channels.resize(engine.channelCount());
        engine.render([&](const float* const* buffers, int32_t frames) {
            for (std::size_t c = 0; c < channels.size(); ++c) channels[c].insert(channels[c].end(), buffers[c], buffers[c] + frames);
        });
    }
    std::fclose(traceFile);
    std::string lines(text, size);
    std::free(text);
    return {channels, lines};
}

TEST(Engine, NotificationsSplitTheBlockAtTheirSample) {
    // Mix at -5 lets A's 1 V through as 0.1, at +5 B's 2 V as 0.2, and OFF gives 0. The changes at
    // 100 and 150 both fall inside the first block of 256, so right values at samples 99, 100, 149
    // and 150 show that a change takes effect at its own sample, not at a block edge. The length
    // cuts the second block short at 44 samples.
    const auto out = renderPatch(R"({
        "block_size": 256, "length": 300,
        "modules": [{"id": "m", "plugin": "x_mix", "pins": {
            "Signal_A": 1, "Signal_B": 2,
            "Mix +/-5": {"at": [[0, -5], [100, 5]]},
            "Active": {"at": [[0, "ON"], [150, "OFF"]]}}}],
        "outputs": ["m:Out"]})");
    ASSERT_EQ(out[0].size(), 300u);
    for (int i = 0; i < 300; ++i) {
        const float expected = i < 100 ? 0.1f : i < 150 ? 0.2f : 0.0f;
        ASSERT_EQ(out[0][i], expected) << "sample " << i;
    }
}

TEST(Engine, RenderedInAnyBlockSizeGivesTheSameSamples) {
    const std::string patch = R"({
        "length": 1000,
        "modules": [
          {"id": "a", "plugin": "x_mix", "pins": {"Signal_A": {"ramp": [-3, 4]}, "Signal_B": 1.5,
                                                  "Mix +/-5": {"ramp": [-5, 5]}, "Mix Mode": "Peak3"}},
          {"id": "b", "plugin": "x_mix", "pins": {"Signal_B": {"samples": [0.5, -0.25, 0.125]},
                                                  "Mix +/-5": {"at": [[0, 2], [333, -1.5], [700, 4]]},
                                                  "Active": {"at": [[0, 1], [500, 0], [520, 1]]}}}],
        "connections": [{"from": "a:Out", "to": "b:Signal_A"}],
        "outputs": ["b:Out", "a:Out"]})";
    // The middle override is the block size; the patch itself names none. At 1000 the whole length
    // is a single block, the reference for the rest.
    const auto whole = renderPatch(patch, {std::nullopt, 1000, std::nullopt});
    // Size 1 makes each sample a block, 7 leaves 6 samples over (142 x 7 = 994), and 999 leaves a
    // last block of one. The changes at 333, 500, 520 and 700 then fall at different places in
    // their blocks, and the comparison is exact, without tolerance.
    for (int32_t block : {1, 7, 64, 256, 999}) {
        const auto pieces = renderPatch(patch, {std::nullopt, block, std::nullopt});
        EXPECT_EQ(pieces, whole) << "block " << block;
    }
}

// A reset request clears the filter's memory at its clock: the same input then gives the same output again.
// Six filters after six oscillators run in the order the file gives. Filters listed one after another run through
// the filter's batch entry (those with nothing to notify in a block and the same routine, together); listed each
// after its oscillator they run one by one. Either way every sample is the same: filters with the same settings,
// one with a change inside a block (alone in that block), one of three stages and one with a streaming cutoff
// (batches of their own), at a block that is not a multiple of the lanes.
TEST(Engine, FiltersRunInOneBatchGiveTheSamplesOfFiltersRunOneByOne) {
    // The delimiter p is needed because the pin name "Cutoff (0-10v coeff)" contains a parenthesis
    // followed by a quote, which would end a plain raw string. While filtering, the first four
    // share the batch key 1 + 6 x 1 = 7 (low-pass, two stages), the fifth has 1 + 6 x 2 = 13, and
    // the last, high-pass with one stage and a streaming cutoff, 1 + 1 + 48 = 50.
    const char* filterPins[] = {
        R"p("Active": "ON", "Cascade": "2", "Cutoff (0-10v coeff)": 2)p",
        R"p("Active": "ON", "Cascade": "2", "Cutoff (0-10v coeff)": 3, "Res 0-10v": 4)p",
        R"p("Active": "ON", "Cascade": "2", "Cutoff (0-10v coeff)": 2, "Res 0-10v": {"at": [[0, 1], [100, 6]]})p",
        R"p("Active": "ON", "Cascade": "2", "Cutoff (0-10v coeff)": 1.5)p",
        R"p("Active": "ON", "Cascade": "3", "Cutoff (0-10v coeff)": 2)p",
        R"p("Active": "ON", "Filter Choice": "Hpf", "Cutoff (0-10v coeff)": {"ramp": [0.5, 3]})p",
    };
    // Builds the same six pairs of oscillator and filter in two listings: all oscillators then all
    // filters, or each filter right after its oscillator. Connections and outputs are the same, so
    // output k is filter k in both.
    auto patch = [&](bool together) {
        std::string oscillators, filters, connections, outputs;
        for (int k = 0; k < 6; ++k) {
            const std::string n = std::to_string(k);
            const std::string osc = R"({"id": "o)" + n + R"(", "plugin": "audio_osc_a", "pins": {"Active": "ON",
                "Waveform A": "Saw", "Pitch": )" + std::to_string(k - 2) + "}},";
            const std::string filter = R"({"id": "f)" + n + R"(", "plugin": "svar_filter_cascade", "pins": {)" +
                                       filterPins[k] + "}},";
            oscillators += together ? osc : osc + filter;
            filters += together ? filter : "";
            connections += R"({"from": "o)" + n + R"(:Wave.Out", "to": "f)" + n + R"(:Audio_in"},)";
            outputs += R"("f)" + n + R"(:Out",)";
        }
        std::string modules = oscillators + filters;
        // Each loop pass ends its pieces with a comma, and JSON allows none after the last
        // element.
        modules.pop_back(), connections.pop_back(), outputs.pop_back();
        // In blocks of 77 the resonance change at clock 100 comes 23 samples into the second
        // block, and 700 = 9 x 77 + 7 leaves a short last block.
        return R"({"block_size": 77, "length": 700, "modules": [)" + modules + R"(], "connections": [)" + connections +
               R"(], "outputs": [)" + outputs + "]}";
    };
    const auto together = renderPatch(patch(true));
    const auto apart = renderPatch(patch(false));
    ASSERT_EQ(together.size(), 6u);
    for (std::size_t k = 0; k < together.size(); ++k) {
        EXPECT_EQ(together[k], apart[k]) << "filter " << k;
        // Two silent outputs would also be equal, so each filter must be heard as well for the
        // comparison to mean something.
        float peak = 0.0f;
        for (float v : together[k]) peak = std::max(peak, std::fabs(v));
        EXPECT_GT(peak, 0.01f) << "filter " << k;
    }
}

TEST(Engine, AResetAtAClockRestartsTheFilterFromClearedMemory) {
    // One impulse at sample 0 and one at 100, zeros elsewhere, so the second half of the input
    // repeats the first. With the memory wiped at 100, samples 100 to 199 must equal samples 0 to
    // 99. The reset falls 36 samples into the second block of 64. Resonance at 8 V over three
    // stages, with Auto balancing by default, leaves damping 1 - 0.8 x 0.8 = 0.36, so the first
    // impulse rings on.
    std::string impulses = "[1";
    for (int i = 1; i < 200; ++i) impulses += i == 100 ? ", 1" : ", 0";
    impulses += "]";
    const std::string patch = R"({"block_size": 64, "length": 200, "modules": [{"id": "f", "plugin": "svar_filter_cascade",
        "reset": [100], "pins": {"Active": "ON", "Res 0-10v": 8, "Cascade": "3", "Audio_in": {"samples": )" +
                              impulses + R"(}}}], "outputs": ["f:Out"]})";
    const auto out = renderPatch(patch);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(out[0][100 + i], out[0][i]) << i;
    // Without the reset the second impulse meets the ringing of the first.
    std::string withoutReset = patch;
    // 16 is the length of the text taken out, with its trailing comma and space. If the patch
    // above is changed so that the text is no longer found, replace throws std::out_of_range
    // rather than leaving the reset in.
    withoutReset.replace(withoutReset.find("\"reset\": [100], "), 16, "");
    // From cleared memory a low-pass stage answers 0 on the impulse's own sample, since L takes in
    // f B before the input reaches B. Without the reset, B still holds the first impulse's ringing
    // and that sample comes out different.
    EXPECT_NE(renderPatch(withoutReset)[0][100], out[0][100]);
}

TEST(Engine, SeveralConnectionsIntoOneInputAreSummed) {
    const auto out = renderPatch(R"({
        "length": 8,
        "modules": [
          {"id": "x", "plugin": "x_mix", "pins": {"Signal_A": {"samples": [0.5, 0.25]}, "Mix Mode": "Peak1"}},
          {"id": "y", "plugin": "x_mix", "pins": {"Signal_A": 2, "Mix Mode": "Peak1"}},
          {"id": "sum", "plugin": "x_mix", "pins": {"Mix Mode": "Peak1"}}],
        "connections": [{"from": "x:Out", "to": "sum:Signal_B"}, {"from": "y:Out", "to": "sum:Signal_B"}],
        "outputs": ["sum:Out"]})");
    EXPECT_EQ(out[0][0], 0.5f + 0.2f); // the sources summed in float, then mixed with gain 1
    // Two samples are given; past the end of the list the last one, 0.25, stays.
    EXPECT_EQ(out[0][7], 0.25f + 0.2f);
}

// An input with two sources streams while either does: when one goes static while the other streams, the input
// is notified as streaming (state 2), so the module neither freezes its output nor sleeps.
TEST(Engine, AnInputStaysStreamingWhileAnotherSourceStreams) {
    // The module "stops" turns off at clock 100 while "moving" ramps to the end. moving:Out is
    // recorded as a second output so that the sum can be checked against it.
    const std::string patch = R"({
        "block_size": 64, "length": 512,
        "modules": [
          {"id": "moving", "plugin": "x_mix", "pins": {"Signal_A": {"ramp": [-5, 5]}, "Mix Mode": "Peak1"}},
          {"id": "stops", "plugin": "x_mix", "pins": {"Signal_A": 2, "Mix Mode": "Peak1",
                                                      "Active": {"at": [[0, "ON"], [100, "OFF"]]}}},
          {"id": "sum", "plugin": "x_mix", "pins": {"Mix Mode": "Peak1"}}],
        "connections": [{"from": "moving:Out", "to": "sum:Signal_B"}, {"from": "stops:Out", "to": "sum:Signal_B"}],
        "outputs": ["sum:Out", "moving:Out"]})";
    const auto [out, lines] = renderWithTrace(patch);
    EXPECT_NE(lines.find(R"({"clock":100,"module":"sum","event":"notify","pin":"Signal_B","index":1,"state":2)"),
              std::string::npos)
        << lines;
    // Had the input been reported static at 100, the module could have gone to sleep over the rest
    // of the ramp.
    EXPECT_EQ(lines.find(R"("module":"sum","event":"sleep")"), std::string::npos);
    // Sums are compared exactly: the ramp plus 0.2 up to sample 99, then the ramp alone, since an
    // inactive source adds zeros.
    for (int i = 0; i < 512; ++i) ASSERT_EQ(out[0][i], out[1][i] + (i < 100 ? 0.2f : 0.0f)) << "sample " << i;
}

// A report for a clock in a later block (the filter reports its settled output at the end of the call that found
// it) must reach a module that is asleep by then.
TEST(Engine, AReportForALaterBlockWakesASleepingModule) {
    // The filter has no input and static pins, so its output moves by far less than the 1e-10
    // settle threshold, and the check at the end of the first 64-sample call already finds it
    // settled. It then reports static from clock 64, the first sample of the next block. The
    // module m is OFF from the start and has nothing to do until then.
    const auto [out, lines] = renderWithTrace(R"({
        "block_size": 64, "length": 256,
        "modules": [
          {"id": "f", "plugin": "svar_filter_cascade", "pins": {"Active": "ON"}},
          {"id": "m", "plugin": "x_mix", "pins": {"Active": "OFF"}}],
        "connections": [{"from": "f:Out", "to": "m:Signal_A"}],
        "outputs": ["m:Out"]})");
    EXPECT_NE(lines.find(R"({"clock":64,"module":"f","event":"output_state","pin":"Out","state":"static"})"),
              std::string::npos) << lines;
    EXPECT_NE(lines.find(R"({"clock":64,"module":"m","event":"notify","pin":"Signal_A","index":0,"state":1)"),
              std::string::npos) << lines;
}

// Every oscillator reads the tables of its own sample rate: opening one at another rate in the same process
// leaves the first playing exactly what it played alone.
TEST(Engine, AnOscillatorKeepsItsRateWhenAnotherOpensAtAnotherRate) {
    // The pitch change at clock 1000 comes after the second engine has opened, so the test also
    // covers the first oscillator taking a new pitch while both exist.
    auto patch = [](int rate) {
        return host::parsePatch(R"({"sample_rate": )" + std::to_string(rate) + R"(, "block_size": 256, "length": 2048,
            "modules": [{"id": "o", "plugin": "audio_osc_a",
                         "pins": {"Active": "ON", "Waveform A": "Saw", "Pitch": {"at": [[0, 5], [1000, 5.5]]}}}],
            "outputs": ["o:Wave.Out"]})",
                                "test.json", ".");
    };
    const auto alone = renderPatch(R"({"sample_rate": 44100, "block_size": 256, "length": 2048,
            "modules": [{"id": "o", "plugin": "audio_osc_a",
                         "pins": {"Active": "ON", "Waveform A": "Saw", "Pitch": {"at": [[0, 5], [1000, 5.5]]}}}],
            "outputs": ["o:Wave.Out"]})");
    Engine first(patch(44100), ModuleLocator({VX_TEST_MODULE_DIR}));
    std::vector<float> out;
    auto sink = [&](const float* const* channels, int32_t frames) { out.insert(out.end(), channels[0], channels[0] + frames); };
    // One block of 256 samples is played before the other engine opens and the remaining seven
    // after it, so the result covers both sides of that moment.
    first.renderBlock(sink);
    Engine second(patch(11025), ModuleLocator({VX_TEST_MODULE_DIR})); // opens at another rate
    second.renderBlock([](const float* const*, int32_t) {});
    while (first.renderBlock(sink)) {
    }
    EXPECT_EQ(out, alone[0]);
}

TEST(Engine, ErrorsNameThePlaceInThePatch) {
    struct Case {
        const char* json;
        host::ErrorKind kind;
        const char* expected;
    };
    // Each patch has one mistake. The expected text may stand anywhere in the message, so an entry
    // can check just the telling part. The kind tells a wrong reference (PatchReference) from
    // connections that cannot stand together (PatchGraph), a bad value (PatchContent), a module
    // that is not found (Module) and a file that cannot be read (Io).
    const std::vector<Case> cases = {
        {R"({"length": 8, "modules": [{"id": "m", "plugin": "x_mix", "pins": {"Mix": 1}}], "outputs": ["m:Out"]})",
         host::ErrorKind::PatchReference, "modules[0].pins.\"Mix\": unknown pin \"Mix\" of module \"m\" (x_mix); did you mean \"Mix +/-5\"?"},
        {R"({"length": 8, "modules": [{"id": "m", "plugin": "x_mix", "pins": {"Mix Mode": "Peak9"}}], "outputs": ["m:Out"]})",
         host::ErrorKind::PatchReference, "unknown list item \"Peak9\" of pin \"Mix Mode\"; valid items: \"Balanced\", \"Analogue\""},
        {R"({"length": 8, "modules": [{"id": "m", "plugin": "nope"}], "outputs": ["m:Out"]})",
         host::ErrorKind::Module, "modules[0].plugin: unknown module \"nope\""},
        {R"({"length": 8, "modules": [{"id": "a", "plugin": "x_mix"}, {"id": "b", "plugin": "x_mix"}],
             "connections": [{"from": "a:Out", "to": "b:Signal_A"}, {"from": "b:Out", "to": "a:Signal_B"}],
             "outputs": ["a:Out"]})",
         host::ErrorKind::PatchGraph, "connections: the connections form a cycle through modules \"a\", \"b\""},
        {R"({"length": 8, "modules": [{"id": "a", "plugin": "x_mix"}, {"id": "b", "plugin": "x_mix", "pins": {"Signal_A": 1}}],
             "connections": [{"from": "a:Out", "to": "b:Signal_A"}], "outputs": ["b:Out"]})",
         host::ErrorKind::PatchGraph, "is both set in \"pins\" and connected"},
        {R"({"length": 8, "modules": [{"id": "a", "plugin": "x_mix"}],
             "connections": [{"from": "a:Signal_A", "to": "a:Signal_B"}], "outputs": ["a:Out"]})",
         host::ErrorKind::PatchReference, "connections[0].from: \"a:Signal_A\" is an input pin"},
        {R"({"length": 8, "modules": [{"id": "a", "plugin": "x_mix"}], "outputs": ["a:Signal_A"]})",
         host::ErrorKind::PatchReference, "outputs[0]: \"a:Signal_A\" is an input pin"},
        {R"({"length": 8, "modules": [{"id": "a", "plugin": "x_mix", "pins": {"Out": 1}}], "outputs": ["a:Out"]})",
         host::ErrorKind::PatchReference, "\"Out\" is an output pin; only inputs can be set"},
        {R"({"length": 8, "modules": [{"id": "a", "plugin": "x_mix", "pins": {"Mix +/-5": {"at": [[0, 1], [5, 2], [5, 3]]}}}], "outputs": ["a:Out"]})",
         host::ErrorKind::PatchContent, "pins.\"Mix +/-5\".at[2]: clocks must be strictly ascending"},
        {R"({"length": 8, "modules": [{"id": "a", "plugin": "x_mix", "pins": {"Mix +/-5": {"at": [[3, 1]]}}}], "outputs": ["a:Out"]})",
         host::ErrorKind::PatchContent, "at[0]: the first clock must be 0"},
        {R"({"length": 8, "modules": [{"id": "a", "plugin": "x_mix", "pins": {"Signal_A": {"wav": "missing.wav"}}}], "outputs": ["a:Out"]})",
         host::ErrorKind::Io, "pins.\"Signal_A\".wav: ./missing.wav: cannot read the audio file"},
        {R"({"length": 8, "modules": [{"id": "a", "plugin": "x_mix", "pins": {"Signal_A": {"sine": 3}}}], "outputs": ["a:Out"]})",
         host::ErrorKind::PatchContent, "unknown pin setting \"sine\""},
        {R"({"length": 8, "modules": [{"id": "a", "plugin": "x_mix", "pins": {"Active": 2.5}}], "outputs": ["a:Out"]})",
         host::ErrorKind::PatchContent, "expected an item of \"Active\""},
    };
    for (const Case& c : cases) {
        try {
            renderPatch(c.json);
            ADD_FAILURE() << "accepted: " << c.json;
        } catch (const host::HostError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind("test.json: ", 0), 0u) << e.what();
        }
    }
}

// Each form of a pin setting, wrong in one way: the whole message, with its place down to the entry at fault.
TEST(Engine, PinSettingErrorsNameTheirPlace) {
    struct Case {
        const char* pins;
        std::string expected; // after "test.json: modules[0].pins."
        host::ErrorKind kind = host::ErrorKind::PatchContent;
    };
    // Shared start of the messages for a value that is neither an item nor a whole number in
    // range; each entry adds the value found. 40000 fails because it is past 32767, and 1.0
    // because it is not written as a whole number.
    const char* list = R"(expected an item of "Mix Mode" ("Balanced", "Analogue", "Peak1", "Peak2", "Peak3", "OFF") or a whole number from -32768 to 32767, found )";
    // Limits are tested on the sample value, not the volts: 4e39 V / 10 = 4e38 is beyond the
    // largest float, about 3.4e38. Entries of "samples" are not divided, so 1e39 is too large as
    // it stands. Numbers are not quoted as typed: 4e39 appears in the message as 4e+39.
    const std::vector<Case> cases = {
        {R"("Mix +/-5": true)", R"("Mix +/-5": expected a number of volts, found true)"},
        {R"("Mix +/-5": [1])", R"("Mix +/-5": expected a number of volts, found [1])"},
        {R"("Mix +/-5": 4e39)", R"("Mix +/-5": expected volts whose sample value (volts / 10) is a finite float, found 4e+39)"},
        {R"("Mix Mode": 1.0)", "\"Mix Mode\": " + std::string(list) + "1.0"},
        {R"("Mix Mode": 40000)", "\"Mix Mode\": " + std::string(list) + "40000"},
        {R"("Mix Mode": null)", "\"Mix Mode\": " + std::string(list) + "null"},
        {R"("Mix Mode": {"at": [[0, 1], [4, "Peak"]]})",
         R"("Mix Mode".at[1]: unknown list item "Peak" of pin "Mix Mode"; valid items: "Balanced", "Analogue", "Peak1", "Peak2", "Peak3", "OFF")",
         host::ErrorKind::PatchReference},
        {R"("Mix +/-5": {"at": [[0, 1], [4, "x"]]})", R"("Mix +/-5".at[1]: expected a number of volts, found "x")"},
        {R"("Mix +/-5": {"at": [[0, 1], [4]]})", R"("Mix +/-5".at[1]: expected a pair [CLOCK, VALUE])"},
        {R"("Mix +/-5": {"at": [[0, 1], [4.5, 2]]})", R"("Mix +/-5".at[1]: expected a whole-number sample clock, found 4.5)"},
        {R"("Mix +/-5": {"at": []})", R"("Mix +/-5".at: expected a non-empty array of [CLOCK, VALUE] pairs)"},
        {R"("Mix +/-5": {"at": [[0, 1]], "ramp": [0, 1]})", R"("Mix +/-5": unexpected key "ramp" in this pin setting)"},
        {R"("Mix Mode": {"samples": [0.1]})", R"("Mix Mode": a list pin takes an item, a number or {"at": ...})"},
        {R"("Signal_A": {"samples": [0.1, "x"]})", R"("Signal_A".samples[1]: expected a number, found "x")"},
        {R"("Signal_A": {"samples": [1e39]})",
         R"("Signal_A".samples[0]: expected a sample value that is a finite float, found 1e+39)"},
        {R"("Signal_A": {"samples": {}})", R"("Signal_A".samples: expected a non-empty array of sample values)"},
        {R"("Signal_A": {"ramp": [0]})", R"("Signal_A".ramp: expected [FROM_VOLTS, TO_VOLTS])"},
        {R"("Signal_A": {"ramp": [0, 1e300]})",
         R"("Signal_A".ramp: expected volts whose sample values (volts / 10) are finite floats)"},
        {R"("Signal_A": {"wav": ""})", R"("Signal_A".wav: expected the name of an audio file)"},
        {R"("Signal_A": {"wav": "a.wav", "channel": -1})", R"("Signal_A".channel: expected a channel number from 0)"},
        {R"("Signal_A": {"wav": "a.wav", "gain": 1})", R"("Signal_A": unexpected key "gain" in this pin setting)"},
        {R"("Signal_A": {"_note": "comment only"})", R"("Signal_A": empty pin setting)"},
        {R"("Signal_A": {"ramps": [0, 1]})",
         R"("Signal_A": unknown pin setting "ramps" (expected "at", "samples", "ramp" or "wav"))"},
    };
    for (const Case& c : cases) {
        const std::string json = std::string(R"({"length": 8, "modules": [{"id": "m", "plugin": "x_mix", "pins": {)") +
                                 c.pins + R"(}}], "outputs": ["m:Out"]})";
        try {
            renderPatch(json);
            ADD_FAILURE() << "accepted: " << c.pins;
        } catch (const host::HostError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_EQ(std::string(e.what()), "test.json: modules[0].pins." + c.expected);
        }
    }
    // The MIDI section's settings take an item or volts the same way.
    const std::string voice = R"({"length": 8, "modules": [{"id": "m", "plugin": "x_mix"}], "outputs": ["m:Out"],
                                  "midi": {"voices": {"count": 1, "modules": ["m"]}, )";
    // The text in voice breaks off inside the midi object. The loop adds one of these sections and
    // "}}", which closes midi and then the patch. A list pin refuses the volts form, and the
    // message shows its 1 as 1.0.
    const std::vector<std::pair<const char*, std::string>> midi = {
        {R"("on_silent": {"m:Mix +/-5": "x"})", R"(midi.on_silent."m:Mix +/-5": expected a number of volts, found "x")"},
        {R"("on_note": {"m:Mix Mode": {"volts": 1}})", "midi.on_note.\"m:Mix Mode\": " + std::string(list) + "1.0"},
        {R"("on_note": {"m:Mix Mode": false})", "midi.on_note.\"m:Mix Mode\": " + std::string(list) + "false"},
    };
    for (const auto& [section, expected] : midi) {
        try {
            renderPatch(voice + section + "}}");
            ADD_FAILURE() << "accepted: " << section;
        } catch (const host::HostError& e) {
            EXPECT_EQ(std::string(e.what()), "test.json: " + expected);
        }
    }
}

// Every prefix of a valid patch, text that is not UTF-8, and a number beyond double are one syntax error each.
TEST(PatchParser, EveryPrefixAndBrokenTextIsASyntaxError) {
    const std::string valid = R"({"length": 8, "modules": [{"id": "m", "plugin": "x_mix", "pins": {"Mix +/-5": 2.5}}],)"
                              R"( "outputs": ["m:Out"]})";
    // The whole text has to parse first; otherwise the refusals of its prefixes would prove
    // nothing.
    EXPECT_NO_THROW(host::parsePatch(valid, "p.json", "."));
    // Lengths run from the empty text to one byte short of the whole, where just the final brace
    // is missing.
    for (std::size_t length = 0; length < valid.size(); ++length) {
        try {
            host::parsePatch(valid.substr(0, length), "p.json", ".");
            ADD_FAILURE() << "prefix of " << length << " bytes accepted";
        } catch (const host::HostError& e) {
            EXPECT_EQ(e.kind(), host::ErrorKind::PatchSyntax) << length << ": " << e.what();
        }
    }
    // Bytes ff and fe do not occur in UTF-8, 1e309 is past the largest double (about 1.8e308), and
    // a hundred opening braces have neither a key nor a closing brace.
    for (const std::string& text : {std::string("{\"length\": 8, \"_x\": \"\xff\xfe\"}"), std::string("{\"length\": 1e309}"),
                                     std::string(100, '{')}) {
        try {
            host::parsePatch(text, "p.json", ".");
            ADD_FAILURE() << "accepted: " << text;
        } catch (const host::HostError& e) {
            EXPECT_EQ(e.kind(), host::ErrorKind::PatchSyntax) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind("p.json:", 0), 0u) << e.what();
        }
    }
}

} // namespace
} // namespace vx::test
