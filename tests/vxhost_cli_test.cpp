// vxhost as a user runs it: info, an end-to-end render checked sample by sample, its trace event by event, and
// malformed patches each giving one error line and no output file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "test_support.h"
#include "files/wav_io.h"

namespace vx::test {
namespace {

using nlohmann::json;

TEST(Vxhost, InfoJsonGivesThePinTableAsTheModuleDescribesIt) {
    const CommandResult result = runVxhost("info x_mix --json");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const json info = json::parse(result.output);
    EXPECT_EQ(info["name"], "VX_X_Mix");
    EXPECT_EQ(info["unique_id"], "X_Mix_VX2004");
    EXPECT_EQ(info["sdk_version"], 2230);
    EXPECT_EQ(info["about"].get<std::string>().rfind("X-Mix : Signal Cross Mixing\nVer:2.0\n\nFeatures:\nMix Modes:-\n"
                                                     "   Balanced\n   Analogue\n   Peak1: Linear Rolloff\n"
                                                     "   Peak2: Fast Analogue Rolloff\n   Peak3: Slow Analogue Rolloff\n"
                                                     "Active ON/OFF switch\n\n",
                                                     0),
              0u);
    const json expected = json::parse(R"([
      {"index": 0, "name": "Signal_A", "direction": "in", "type": "float", "default": "0", "list_or_range": null, "flags": 0},
      {"index": 1, "name": "Signal_B", "direction": "in", "type": "float", "default": "0", "list_or_range": null, "flags": 0},
      {"index": 2, "name": "Mix +/-5", "direction": "in", "type": "float", "default": "0.00", "list_or_range": "5,-5,5,-5", "flags": 0},
      {"index": 3, "name": "Out", "direction": "out", "type": "float", "default": null, "list_or_range": null, "flags": 0},
      {"index": 4, "name": "Mix Mode", "direction": "in", "type": "list", "default": "0",
       "list_or_range": "Balanced,Analogue,Peak1,Peak2,Peak3,OFF", "flags": 0},
      {"index": 5, "name": "Active", "direction": "in", "type": "list", "default": "1", "list_or_range": "OFF,ON", "flags": 0}
    ])");
    EXPECT_EQ(info["pins"], expected);
}

// A chain of two cross-mixers, block size 4: the first is static and goes to sleep, the second follows it
// through its connection.
const char* kChainPatch = R"({
  "sample_rate": 1000, "block_size": 4, "length": 10,
  "_note": "comments are ignored",
  "modules": [
    {"id": "pre", "plugin": "x_mix", "pins": {"Signal_A": 2.5, "Active": {"at": [[0, "ON"], [6, "OFF"]]}}},
    {"id": "mix", "plugin": "x_mix", "pins": {"Signal_B": {"samples": [0.1, 0.2]}, "Mix Mode": "Peak1", "_x": 1}}
  ],
  "connections": [{"from": "pre:Out", "to": "mix:Signal_A"}],
  "outputs": ["mix:Out", "pre:Out"]
})";

TEST(Vxhost, RendersAChainAndTracesEveryHostVisibleEvent) {
    TempFolder temp;
    temp.write("chain.json", kChainPatch);
    const CommandResult result = runVxhost("render '" + temp.file("chain.json") + "' -o '" + temp.file("out.wav") +
                                           "' --trace '" + temp.file("trace.jsonl") + "'");
    ASSERT_EQ(result.exitCode, 0) << result.output;

    int rate = 0;
    const auto channels = readWavChannels(temp.file("out.wav"), &rate);
    EXPECT_EQ(rate, 1000);
    ASSERT_EQ(channels.size(), 2u);
    const float a = 0.125f; // 2.5 V balanced at 0 V
    const float b1 = 0.1f, b2 = 0.2f;
    // mix is Peak1 at 0 V: A + B. pre turns off at 6, but its buffer holds its last block's values where it
    // slept, so samples 4 and 5 of pre:Out are still 0.125.
    const std::vector<float> mix = {a + b1, a + b2, a + b2, a + b2, a + b2, a + b2, b2, b2, b2, b2};
    const std::vector<float> pre = {a, a, a, a, a, a, 0, 0, 0, 0};
    EXPECT_EQ(channels[0], mix);
    EXPECT_EQ(channels[1], pre);

    std::ifstream traceFile(temp.file("trace.jsonl"));
    std::vector<json> events;
    for (std::string line; std::getline(traceFile, line);) events.push_back(json::parse(line));
    auto notify = [](int clock, const char* module, const char* pin, int index, int state, json value) {
        return json{{"clock", clock}, {"module", module}, {"event", "notify"}, {"pin", pin},
                    {"index", index}, {"state", state},   {"value", value}};
    };
    auto output = [](int clock, const char* module, const char* state) {
        return json{{"clock", clock}, {"module", module}, {"event", "output_state"}, {"pin", "Out"}, {"state", state}};
    };
    auto sleep = [](int clock, const char* module) {
        return json{{"clock", clock}, {"module", module}, {"event", "sleep"}};
    };
    const std::vector<json> expected = {
        notify(0, "pre", "Signal_A", 0, 0, 0.25), output(0, "pre", "static"),
        notify(0, "pre", "Signal_B", 1, 0, 0), output(0, "pre", "static"),
        notify(0, "pre", "Mix +/-5", 2, 0, 0), output(0, "pre", "static"),
        notify(0, "pre", "Mix Mode", 4, 0, 0), output(0, "pre", "static"),
        notify(0, "pre", "Active", 5, 0, 1), output(0, "pre", "static"),
        sleep(0, "pre"), // 4 samples written while static: one block
        notify(0, "mix", "Signal_A", 0, 0, 0.125), output(0, "mix", "static"),
        notify(0, "mix", "Signal_B", 1, 2, static_cast<double>(0.1f)), output(0, "mix", "streaming"),
        notify(0, "mix", "Mix +/-5", 2, 0, 0), output(0, "mix", "streaming"),
        notify(0, "mix", "Mix Mode", 4, 0, 2), output(0, "mix", "streaming"),
        notify(0, "mix", "Active", 5, 0, 1), output(0, "mix", "streaming"),
        notify(6, "pre", "Active", 5, 1, 0), output(6, "pre", "static"),
        notify(6, "mix", "Signal_A", 0, 1, 0), output(6, "mix", "streaming"),
        sleep(8, "pre"), // mixOff wrote 2 + 2 samples after the notification at 6
    };
    ASSERT_EQ(events.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i].contains("value") && expected[i]["value"].is_number_float()) {
            EXPECT_FLOAT_EQ(events[i]["value"].get<float>(), expected[i]["value"].get<float>()) << "event " << i;
            json a = events[i], b = expected[i];
            a.erase("value");
            b.erase("value");
            EXPECT_EQ(a, b) << "event " << i;
        } else {
            EXPECT_EQ(events[i], expected[i]) << "event " << i;
        }
    }
}

TEST(Vxhost, RendersTheOscillatorsSine) {
    TempFolder temp;
    temp.write("sine.json", R"({"length": 2000, "block_size": 300, "modules": [
        {"id": "osc", "plugin": "audio_osc_a", "pins": {"Active": "ON"}}], "outputs": ["osc:Wave.Out"]})");
    const CommandResult result = runVxhost("render '" + temp.file("sine.json") + "' -o '" + temp.file("sine.wav") + "'");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const auto channels = readWavChannels(temp.file("sine.wav"));
    ASSERT_EQ(channels.size(), 1u);
    ASSERT_EQ(channels[0].size(), 2000u);
    // 5 V is 440 Hz: the increment is float(13.75 Hz / 44100) x 2^5 (the pitch tables' entry).
    const double increment = static_cast<float>(13.75 / 44100.0) * 32.0;
    for (int i = 0; i < 2000; ++i)
        ASSERT_NEAR(channels[0][i], 0.5 * std::sin(2.0 * 3.14159265358979323846 * std::fmod(i * increment, 1.0)), 1e-4) << i;
}

// The trace shows the ten table sets of each build of the oscillator requested by its first instance only, each
// told to fill: the HQ build's sets have names (and sizes) of their own, so the two never share a table.
TEST(Vxhost, TraceShowsTheSharedTablesRequestedOnce) {
    TempFolder temp;
    temp.write("two.json", R"({"length": 64, "modules": [
        {"id": "first", "plugin": "audio_osc_a", "pins": {"Active": "ON"}},
        {"id": "hq", "plugin": "audio_osc_a_hq", "pins": {"Active": "ON", "Waveform A": "Saw"}},
        {"id": "second", "plugin": "audio_osc_a", "pins": {"Active": "ON", "Waveform A": "Saw"}},
        {"id": "hq2", "plugin": "audio_osc_a_hq", "pins": {"Active": "ON"}}],
        "outputs": ["second:Wave.Out", "hq:Wave.Out"]})");
    const CommandResult result = runVxhost("render '" + temp.file("two.json") + "' -o '" + temp.file("two.wav") +
                                           "' --trace '" + temp.file("two.jsonl") + "'");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    std::ifstream traceFile(temp.file("two.jsonl"));
    std::vector<json> tables;
    for (std::string line; std::getline(traceFile, line);) {
        const json event = json::parse(line);
        if (event["event"] == "shared_table") tables.push_back(event);
    }
    const char* names[] = {"SAW", "RAMP", "SOFT_RAMP", "PEAK_RAMP", "SQUARE", "TRI", "PEAKS", "OCTAVA", "CLUST1", "CLUST2"};
    ASSERT_EQ(tables.size(), 20u);
    for (std::size_t k = 0; k < 10; ++k) {
        EXPECT_EQ(tables[k], (json{{"clock", 0}, {"module", "first"}, {"event", "shared_table"},
                                   {"name", std::string("VX_OSC_A_") + names[k]}, {"floats", 256 * 516}, {"fill", true}}));
        EXPECT_EQ(tables[10 + k], (json{{"clock", 0}, {"module", "hq"}, {"event", "shared_table"},
                                        {"name", std::string("VX_OSC_A_HQ2_") + names[k]}, {"floats", 256 * 16388}, {"fill", true}}));
    }
    const auto out = readWavChannels(temp.file("two.wav"));
    ASSERT_EQ(out.size(), 2u);
    // The same saw from either build, up to the 512-point tables' interpolation error on its steep edge.
    for (int i = 0; i < 64; ++i) EXPECT_NEAR(out[0][i], out[1][i], 5e-3) << "sample " << i;
}

TEST(Vxhost, MalformedInputGivesOneErrorLineAndNoOutputFile) {
    struct Case {
        std::string name;
        std::string patch;
        int exitCode;
        std::string expected;
        std::string extraArguments;
    };
    const std::string good = R"({"length": 8, "modules": [{"id": "m", "plugin": "x_mix"}], "outputs": ["m:Out"]})";
    const std::vector<Case> cases = {
        {"empty", "", 3, "patch.json:1:1: invalid JSON", ""},
        {"syntax", "{\n  \"length\": 8,\n  oops\n}", 3, "patch.json:3:3: invalid JSON", ""},
        {"not an object", "[1, 2]", 6, "the patch must be a JSON object", ""},
        {"unknown key", R"({"lenght": 8, "modules": [], "outputs": []})", 6, "unknown key \"lenght\"", ""},
        {"no length", R"({"modules": [{"id": "m", "plugin": "x_mix"}], "outputs": ["m:Out"]})", 6,
         "missing \"length\"", ""},
        {"zero length", R"({"length": 0, "modules": [{"id": "m", "plugin": "x_mix"}], "outputs": ["m:Out"]})", 6,
         "length: expected a whole number of samples from 1", ""},
        {"duplicate id", R"({"length": 8, "modules": [{"id": "m", "plugin": "x_mix"}, {"id": "m", "plugin": "x_mix"}],
            "outputs": ["m:Out"]})", 6, "modules[1].id: duplicate module id \"m\"", ""},
        {"bad reference", R"({"length": 8, "modules": [{"id": "m", "plugin": "x_mix"}], "outputs": ["Out"]})", 6,
         "outputs[0]: \"Out\" is not a pin reference", ""},
        {"unknown module id", R"({"length": 8, "modules": [{"id": "m", "plugin": "x_mix"}], "outputs": ["n:Out"]})", 7,
         "outputs[0]: unknown module id \"n\"", ""},
        {"unknown plugin", R"({"length": 8, "modules": [{"id": "m", "plugin": "x_max"}], "outputs": ["m:Out"]})", 4,
         "unknown module \"x_max\"", ""},
        {"too deep", std::string(200, '[') + std::string(200, ']'), 3, "nested deeper than", ""},
        {"unwritable output", good, 5, "no such folder: /nonexistent-folder", "-o /nonexistent-folder/out.wav"},
        {"bad block option", good, 2, "--block", "--block 0"},
        // What an outside attack found: input handled unsafely, or answered with the wrong exit code.
        {"duplicate key", R"({"length": 8, "length": 20, "modules": [{"id": "m", "plugin": "x_mix"}], "outputs": ["m:Out"]})",
         6, "the key \"length\" is given twice", ""},
        {"sample rate below 1 Hz", R"({"sample_rate": 0.4, "length": 8, "modules": [{"id": "m", "plugin": "x_mix"}],
            "outputs": ["m:Out"]})", 6, "sample_rate: expected a number of Hz from 1", ""},
        {"too many outputs", R"({"length": 8, "modules": [{"id": "m", "plugin": "x_mix"}], "outputs": [)" + [] {
             std::string list = "\"m:Out\"";
             for (int i = 0; i < 1024; ++i) list += ", \"m:Out\"";
             return list;
         }() + "]}", 6, "at most 1024 channels", ""},
        {"volts beyond a float", R"({"length": 8, "modules": [{"id": "m", "plugin": "x_mix", "pins": {"Mix +/-5": 1e300}}],
            "outputs": ["m:Out"]})", 6, "is a finite float", ""},
        {"a ramp beyond a float", R"({"length": 8, "modules": [{"id": "m", "plugin": "x_mix",
            "pins": {"Signal_A": {"ramp": [-1e308, 1e308]}}}], "outputs": ["m:Out"]})", 6, "are finite floats", ""},
        {"samples beyond a float", R"({"length": 8, "modules": [{"id": "m", "plugin": "x_mix",
            "pins": {"Signal_A": {"samples": [0.5, 1e300]}}}], "outputs": ["m:Out"]})", 6, "samples[1]", ""},
        {"a newline in an id", R"({"length": 8, "modules": [{"id": "a\nb", "plugin": "x_mix"}], "outputs": ["a\nb:Outs"]})",
         7, "of module \"a\\nb\"", ""},
        {"a no-break space", "{\"length\": 8, \"modules\": [{\"id\": \"m\", \"plugin\": \"x_mix\", "
                             "\"pins\": {\"Mix\xc2\xa0Mode\": 1}}], \"outputs\": [\"m:Out\"]}",
         7, "unknown pin \"Mix\\u00a0Mode\" of module \"m\" (x_mix); did you mean \"Mix Mode\"?", ""},
        {"octal length", good, 2, "without leading zeros", "--length 010"},
        {"hexadecimal length", good, 2, "decimal digits", "--length 0x10"},
        {"NaN rate", good, 2, "expected a finite number", "--rate nan"},
        {"the output is the patch", good, 2, "is the patch file itself", "-o {patch}"},
        {"the trace is the output", good, 2, "--trace and -o name the same file", "-o {folder}/o.wav --trace {folder}/o.wav"},
        {"an empty output name", good, 5, "an empty file name", "-o ''"},
        {"an output naming a folder", good, 5, "names a folder", "-o {folder}/adir/"},
        {"a full disk", good, 5, "cannot write: No space left on device", "-o /dev/full --trace {folder}/t.jsonl"},
    };
    for (const Case& c : cases) {
        TempFolder temp;
        temp.write("patch.json", c.patch);
        std::string extra = c.extraArguments;
        for (const auto& [token, value] : {std::pair<std::string, std::string>{"{patch}", temp.file("patch.json")},
                                           {"{folder}", temp.path().string()}})
            for (std::size_t at; (at = extra.find(token)) != std::string::npos;) extra.replace(at, token.size(), value);
        const std::string outArgument = extra.find("-o ") == 0 ? "" : " -o '" + temp.file("out.wav") + "'";
        const CommandResult result = runVxhost("render '" + temp.file("patch.json") + "'" + outArgument + " " + extra);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.name << ": " << result.output;
        EXPECT_NE(result.output.find(c.expected), std::string::npos) << c.name << ": " << result.output;
        EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << c.name << ": " << result.output;
        std::size_t files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(temp.path())) files += entry.path().filename() != "patch.json";
        EXPECT_EQ(files, 0u) << c.name << ": left a file behind";
    }
}

} // namespace
} // namespace vx::test

namespace vx::test {
namespace {

TEST(Vxhost, ListNamesEveryLibraryOrWhyItCannotBeUsedAndUnknownNamesGetTheNearest) {
    TempFolder folder;
    std::filesystem::copy_file(std::string(VX_TEST_MODULE_DIR) + "/x_mix.so", folder.file("x_mix.so"));
    std::filesystem::copy_file(fixturePath("not_a_library.so"), folder.file("not_a_library.so"));
    std::filesystem::copy_file(fixturePath("no_exports.so"), folder.file("no_exports.so"));
    const CommandResult list = runVxhost("list --modules '" + folder.path().string() + "'");
    ASSERT_EQ(list.exitCode, 0) << list.output;
    EXPECT_NE(list.output.find(folder.path().string() + ":\n"), std::string::npos) << list.output;
    // Columns line up across every folder, the longest unique id (the filter's) included.
    std::size_t moduleColumn = std::string::npos, pinsColumn = std::string::npos;
    std::istringstream lines(list.output);
    int rows = 0;
    for (std::string line; std::getline(lines, line);) {
        // The fixture module of the test build has an id of its own; the shipped modules' ids start "VX_".
        if (line.find(" pins") == std::string::npos || line.find("VX_") == std::string::npos) continue;
        ++rows;
        if (moduleColumn == std::string::npos) moduleColumn = line.find("VX_"), pinsColumn = line.find(" pins");
        EXPECT_EQ(line.find("VX_"), moduleColumn) << line << "\n" << list.output;
        EXPECT_EQ(line.find(" pins"), pinsColumn) << line << "\n" << list.output;
    }
    EXPECT_GE(rows, 6) << list.output;
    EXPECT_NE(list.output.find("  x_mix  "), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("  not_a_library: cannot be used: cannot be loaded as a module library"), std::string::npos)
        << list.output;
    EXPECT_NE(list.output.find("  no_exports: cannot be used: exports neither"), std::string::npos) << list.output;
    // The build's own x_mix comes later in the search and is shadowed by the copy.
    EXPECT_NE(list.output.find("(shadowed by the one found first)"), std::string::npos) << list.output;

    const CommandResult unknown = runVxhost("info x_mi --modules '" + folder.path().string() + "'");
    EXPECT_EQ(unknown.exitCode, 4) << unknown.output;
    EXPECT_NE(unknown.output.find("did you mean \"x_mix\"?"), std::string::npos) << unknown.output;
}

} // namespace
} // namespace vx::test

namespace vx::test {
namespace {

// An output replaces only what is ours to replace: a link is written through, the mode and hard links of the
// file replaced are kept, a FIFO or standard output is written as a stream, and an interrupted render leaves
// nothing behind.
TEST(Vxhost, OutputsAreWrittenThroughAndNothingIsLeftBehind) {
    TempFolder temp;
    const std::string good = R"({"length": 64, "modules": [{"id": "m", "plugin": "x_mix", "pins": {"Signal_A": 2}}],
                                 "outputs": ["m:Out"]})";
    temp.write("p.json", good);
    const std::string patch = "'" + temp.file("p.json") + "'";
    // Written through a symbolic link; the link stays a link, its target takes the samples and keeps its mode.
    temp.write("target.wav", "old");
    ::chmod(temp.file("target.wav").c_str(), 0640);
    std::filesystem::create_symlink(temp.file("target.wav"), temp.file("link.wav"));
    ASSERT_EQ(runVxhost("render " + patch + " -o '" + temp.file("link.wav") + "'").exitCode, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(temp.file("link.wav")));
    EXPECT_EQ(readWavChannels(temp.file("target.wav"))[0].size(), 64u);
    EXPECT_EQ(std::filesystem::status(temp.file("target.wav")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0640));
    // A hard link stays one file with two names.
    std::filesystem::create_hard_link(temp.file("target.wav"), temp.file("second.wav"));
    ASSERT_EQ(runVxhost("render " + patch + " --length 32 -o '" + temp.file("second.wav") + "'").exitCode, 0);
    EXPECT_EQ(readWavChannels(temp.file("target.wav"))[0].size(), 32u);
    // Standard output and a FIFO are streams: the same samples as a file.
    const CommandResult piped = runVxhost("render " + patch + " -o - 2>/dev/null > '" + temp.file("stdout.wav") + "'");
    ASSERT_EQ(piped.exitCode, 0) << piped.output;
    ASSERT_EQ(mkfifo(temp.file("fifo").c_str(), 0600), 0);
    const CommandResult fifo = runVxhost("render " + patch + " -o '" + temp.file("fifo") + "' & cat '" + temp.file("fifo") +
                                         "' > '" + temp.file("fifo.wav") + "'; wait");
    ASSERT_EQ(fifo.exitCode, 0) << fifo.output;
    ASSERT_EQ(runVxhost("render " + patch + " -o '" + temp.file("file.wav") + "'").exitCode, 0);
    EXPECT_EQ(readWavChannels(temp.file("stdout.wav")), readWavChannels(temp.file("file.wav")));
    EXPECT_EQ(readWavChannels(temp.file("fifo.wav")), readWavChannels(temp.file("file.wav")));
    EXPECT_TRUE(std::filesystem::is_fifo(temp.file("fifo")));
    // A dangling link is written through to where it points, as cp does; a loop of links is refused and stays.
    std::filesystem::create_directory(temp.file("later"));
    std::filesystem::create_symlink("later/made.wav", temp.file("dangling.wav"));
    ASSERT_EQ(runVxhost("render " + patch + " -o '" + temp.file("dangling.wav") + "'").exitCode, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(temp.file("dangling.wav")));
    const auto made = readWavChannels(temp.file("later/made.wav"));
    ASSERT_EQ(made.size(), 1u) << "the link was replaced, not written through";
    EXPECT_EQ(made[0].size(), 64u);
    std::filesystem::create_symlink("loop-b.wav", temp.file("loop-a.wav"));
    std::filesystem::create_symlink("loop-a.wav", temp.file("loop-b.wav"));
    const CommandResult loop = runVxhost("render " + patch + " -o '" + temp.file("loop-a.wav") + "'");
    EXPECT_EQ(loop.exitCode, 5) << loop.output;
    EXPECT_NE(loop.output.find("a loop of symbolic links"), std::string::npos) << loop.output;
    EXPECT_TRUE(std::filesystem::is_symlink(temp.file("loop-a.wav")) && std::filesystem::is_symlink(temp.file("loop-b.wav")));
    // An interrupted render leaves no temporary file (SIGTERM: a background job of a shell ignores SIGINT). It is
    // stopped once it has written a megabyte, so that the temporary file exists by then.
    TempFolder quiet;
    const std::string onceAMegabyteIsWritten =
        "while kill -0 $! 2>/dev/null && w=$(sed -n 's/^wchar: //p' /proc/$!/io) && [ \"${w:-0}\" -lt 1048576 ]; "
        "do sleep 0.01; done; kill -TERM $!; wait $!";
    const CommandResult interrupted = runVxhost("render " + patch + " --length 2000000000 -o '" + quiet.file("big.wav") +
                                                "' & " + onceAMegabyteIsWritten);
    EXPECT_NE(interrupted.exitCode, 0) << interrupted.output;
    EXPECT_TRUE(std::filesystem::is_empty(quiet.path())) << "left behind: "
                                                         << std::filesystem::directory_iterator(quiet.path())->path();
    // An interrupted render over an existing file leaves that file whole: it is replaced only by a complete one.
    // Stopped once it has written a megabyte, a file written in place would show.
    ASSERT_EQ(runVxhost("render " + patch + " -o '" + quiet.file("kept.wav") + "'").exitCode, 0);
    const auto kept = readWavChannels(quiet.file("kept.wav"));
    const auto keptSize = std::filesystem::file_size(quiet.file("kept.wav"));
    const CommandResult over = runVxhost(
        "render " + patch + " --length 2000000000 -o '" + quiet.file("kept.wav") + "' & " + onceAMegabyteIsWritten);
    EXPECT_NE(over.exitCode, 0) << over.output;
    EXPECT_EQ(std::filesystem::file_size(quiet.file("kept.wav")), keptSize);
    EXPECT_EQ(readWavChannels(quiet.file("kept.wav")), kept);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(quiet.path()), std::filesystem::directory_iterator()), 1)
        << "a temporary file is left behind";
    // An input naming a FIFO is refused at once instead of waiting for a writer.
    temp.write("fifo-input.json", R"({"length": 8, "modules": [{"id": "m", "plugin": "x_mix", "pins": {"Signal_A": {"wav": "fifo"}}}],
                                      "outputs": ["m:Out"]})");
    const CommandResult fifoInput = runVxhost("render '" + temp.file("fifo-input.json") + "' -o '" + quiet.file("o.wav") + "'");
    EXPECT_EQ(fifoInput.exitCode, 5) << fifoInput.output;
    EXPECT_NE(fifoInput.output.find("not a regular file"), std::string::npos) << fifoInput.output;
    // A patch path that names a folder or a device is an input/output error.
    for (const char* path : {"/tmp", "/dev/zero"}) {
        const CommandResult r = runVxhost(std::string("render ") + path + " -o '" + quiet.file("o.wav") + "'");
        EXPECT_EQ(r.exitCode, 5) << path << ": " << r.output;
    }
}

} // namespace
} // namespace vx::test

namespace vx::test {
namespace {

// Data of 4 GiB or more goes into an RF64 file, whose sizes are 64-bit (a plain WAV's would wrap); a file of known
// small size is a plain WAVE_FORMAT_EXTENSIBLE one. (The writer is told the length: no need to write 4 GiB here.)
TEST(WavWriter, FourGibibytesOfDataAreWrittenAsRf64) {
    TempFolder temp;
    const std::vector<float> samples = {0.25f, -0.5f, 0.125f, 1.0f};
    // The data size counts every channel: 2^29 stereo frames are 4 GiB, as many mono ones half that.
    const struct {
        int channels;
        int64_t frames;
        const char* tag;
    } cases[] = {{1, int64_t{1} << 31, "RF64"}, {1, 4, "RIFF"}, {2, int64_t{1} << 29, "RF64"}, {1, int64_t{1} << 29, "RIFF"}};
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.channels) + " x " + std::to_string(c.frames);
        const std::string path = temp.file(what + ".wav");
        {
            host::WavWriter writer(path, c.channels, 48000, c.frames);
            writer.write(samples.data(), 4 / c.channels);
            writer.commit();
        }
        std::ifstream in(path, std::ios::binary);
        char head[4];
        in.read(head, 4);
        EXPECT_EQ(std::string(head, 4), c.tag) << what;
        std::vector<std::vector<float>> expected(static_cast<std::size_t>(c.channels));
        for (std::size_t i = 0; i < samples.size(); ++i) expected[i % expected.size()].push_back(samples[i]);
        EXPECT_EQ(readWavChannels(path), expected) << what;
    }
}

} // namespace
} // namespace vx::test

namespace vx::test {
namespace {

// No output of a command replaces one of its inputs (the patch, the MIDI file, an audio file the patch plays) or
// another of its outputs, under any name for the same file: one line, exit 2, every file as it was. The play
// cases are refused before a JACK server is asked for.
TEST(Vxhost, NoOutputReplacesAnInputOrAnotherOutput) {
    TempFolder temp;
    temp.write("p.json", R"({"length": 64, "modules": [{"id": "m", "plugin": "x_mix",
                             "pins": {"Signal_A": {"wav": "in.wav"}}}], "outputs": ["m:Out"]})");
    temp.write("in.wav", "audio");
    temp.write("n.mid", "midi");
    std::filesystem::create_symlink("p.json", temp.file("p-link.json"));
    std::filesystem::create_hard_link(temp.file("n.mid"), temp.file("n-hard.mid"));
    const struct {
        std::string arguments;
        std::string message;
    } cases[] = {
        {"render {p} -o {d}/o.wav --trace {p}", "--trace {p} is the patch file itself"},
        {"render {p} -o {d}/p-link.json", "-o {d}/p-link.json is the patch file itself"},
        {"render {p} --midi {d}/n.mid -o {d}/n.mid", "-o {d}/n.mid is the MIDI file the command plays"},
        {"render {p} --midi {d}/n.mid -o {d}/o.wav --trace {d}/n-hard.mid", "is the MIDI file the command plays"},
        {"render {p} -o {d}/in.wav", "is an audio file the patch reads (modules[0].pins.\"Signal_A\")"},
        {"play {p} --record {p}", "--record {p} is the patch file itself"},
        {"play {p} --trace {d}/p-link.json", "is the patch file itself"},
        {"play {p} --midi {d}/n.mid --record {d}/n-hard.mid", "is the MIDI file the command plays"},
        {"play {p} --record {d}/x.wav --trace {d}/x.wav", "--trace and --record name the same file ({d}/x.wav)"},
        {"render {p} -o - --trace -", "--trace and -o name the same file (standard output)"},
    };
    auto expand = [&](std::string text) {
        for (const auto& [token, value] : {std::pair<std::string, std::string>{"{p}", temp.file("p.json")}, {"{d}", temp.path().string()}})
            for (std::size_t at; (at = text.find(token)) != std::string::npos;) text.replace(at, token.size(), value);
        return text;
    };
    for (const auto& c : cases) {
        const CommandResult r = runVxhost(expand(c.arguments));
        EXPECT_EQ(r.exitCode, 2) << c.arguments << ": " << r.output;
        EXPECT_NE(r.output.find(expand(c.message)), std::string::npos) << c.arguments << ": " << r.output;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << c.arguments << ": " << r.output;
    }
    std::ifstream patch(temp.file("p.json")), midi(temp.file("n.mid")), audio(temp.file("in.wav"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(midi), {}), "midi");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(audio), {}), "audio");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(patch), {}).rfind("{\"length\": 64", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(temp.file("o.wav")) || std::filesystem::exists(temp.file("x.wav")));
}

} // namespace
} // namespace vx::test
