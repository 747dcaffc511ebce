// Playing a patch: the "midi" section's voices through vxhost render, from a MIDI file and from events in the
// patch, against hand-written patches with the same settings at the same clocks; voice allocation; the gate's
// shape; and broken MIDI files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "midi_file.h"
#include "test_support.h"

namespace vx::test {
namespace {

// A format-0 MIDI file of `events` (tick, bytes), 480 ticks a quarter at 120 beats a minute: at 48 kHz one tick
// is 50 samples.
std::string midiFile(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& events) {
    std::string track;
    uint32_t last = 0;
    auto vlq = [&](uint32_t value) {
        std::string bytes(1, static_cast<char>(value & 0x7F));
        while (value >>= 7) bytes.insert(bytes.begin(), static_cast<char>(0x80 | (value & 0x7F)));
        track += bytes;
    };
    for (const auto& [tick, bytes] : events) {
        vlq(tick - last);
        last = tick;
        track.append(bytes.begin(), bytes.end());
    }
    track += std::string("\x00\xff\x2f\x00", 4);
    auto be = [](uint32_t value, int count) {
        std::string out;
        for (int i = count - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
        return out;
    };
    return "MThd" + be(6, 4) + be(0, 2) + be(1, 2) + be(480, 2) + "MTrk" + be(static_cast<uint32_t>(track.size()), 4) + track;
}

std::vector<std::string> traceLines(const std::string& path, bool withVoiceEvents) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        const bool voiceEvent = line.find("\"event\":\"midi\"") != std::string::npos ||
                                line.find("\"event\":\"note_") != std::string::npos ||
                                line.find("\"event\":\"silent\"") != std::string::npos;
        if (withVoiceEvents || !voiceEvent) lines.push_back(line);
    }
    return lines;
}

const char* kOneVoice = R"(
  "sample_rate": 48000, "block_size": 256, "length": 12000,
  "modules": [
    {"id": "osc", "plugin": "audio_osc_a", "pins": {"Waveform A": "Saw"}},
    {"id": "pan", "plugin": "panner"}],
  "connections": [{"from": "osc:Wave.Out", "to": "pan:Audio_In"}],
  "outputs": ["pan:Left", "pan:Right"])";

TEST(Midi, RenderOfAFileEqualsTheHandWrittenPatchSampleForSampleAndEventForEvent) {
    TempFolder temp;
    // Notes at ticks 10-100 and 120-200: clocks 500-5000 and 6000-10000.
    temp.write("notes.mid", midiFile({{10, {0x90, 60, 100}}, {100, {0x80, 60, 0}}, {120, {0x90, 64, 90}},
                                      {200, {0x80, 64, 0}}}));
    temp.write("played.json", std::string("{") + kOneVoice + R"(,
      "midi": {"voices": {"count": 1, "modules": ["osc", "pan"]}, "note": "osc:Pitch",
               "gate": {"pin": "pan:Volume", "volts": 10},
               "on_note": {"osc:Active": "ON"}, "on_silent": {"osc:Active": "OFF"}}})");
    std::ostringstream pitch64;
    pitch64.precision(17);
    pitch64 << (64 - 9) / 12.0;
    // The same settings at the same clocks, by hand; the voice's modules are osc#1 and pan#1.
    const std::string written = R"({"sample_rate": 48000, "block_size": 256, "length": 12000,
      "modules": [
        {"id": "osc#1", "plugin": "audio_osc_a", "pins": {"Waveform A": "Saw",
          "Pitch": {"at": [[0, 5], [500, 4.25], [6000, )" + pitch64.str() + R"(]]},
          "Active": {"at": [[0, "OFF"], [500, "ON"], [5000, "OFF"], [6000, "ON"], [10000, "OFF"]]}}},
        {"id": "pan#1", "plugin": "panner", "pins": {"Volume": {"at": [[0, 0], [500, 10], [5000, 0], [6000, 10], [10000, 0]]}}}],
      "connections": [{"from": "osc#1:Wave.Out", "to": "pan#1:Audio_In"}],
      "outputs": ["pan#1:Left", "pan#1:Right"]})";
    temp.write("written.json", written);

    const CommandResult played = runVxhost("render '" + temp.file("played.json") + "' --midi '" + temp.file("notes.mid") +
                                           "' -o '" + temp.file("played.wav") + "' --trace '" + temp.file("played.jsonl") + "'");
    ASSERT_EQ(played.exitCode, 0) << played.output;
    const CommandResult hand = runVxhost("render '" + temp.file("written.json") + "' -o '" + temp.file("written.wav") +
                                         "' --trace '" + temp.file("written.jsonl") + "'");
    ASSERT_EQ(hand.exitCode, 0) << hand.output << written;
    const auto a = readWavChannels(temp.file("played.wav")), b = readWavChannels(temp.file("written.wav"));
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a, b);
    EXPECT_GT(*std::max_element(a[0].begin(), a[0].end()), 0.1f);
    EXPECT_EQ(traceLines(temp.file("played.jsonl"), false), traceLines(temp.file("written.jsonl"), false));
    const auto withVoices = traceLines(temp.file("played.jsonl"), true);
    EXPECT_NE(std::find(withVoices.begin(), withVoices.end(),
                        R"({"clock":6000,"event":"note_on","voice":1,"note":64,"velocity":90})"),
              withVoices.end());
}

// Voices are taken free first, then the one released longest ago, then the one held longest; a note already
// sounding retriggers its voice; the pedal holds released notes until it lifts; a silent voice sleeps.
TEST(Midi, VoiceAllocationStealingRetriggerAndSustain) {
    struct Case {
        const char* what;
        int voices;
        const char* events;
        std::vector<std::string> expected; // trace lines of the voices, in order
    };
    const std::vector<Case> cases = {
        {"free voices first, then the oldest held", 2,
         R"([[100, [144, 60, 100]], [200, [144, 62, 100]], [300, [144, 64, 100]]])",
         {R"({"clock":100,"event":"note_on","voice":1,"note":60,"velocity":100})",
          R"({"clock":200,"event":"note_on","voice":2,"note":62,"velocity":100})",
          R"({"clock":300,"event":"note_on","voice":1,"note":64,"velocity":100})"}},
        {"the voice released longest ago before a held one", 2,
         R"([[100, [144, 60, 100]], [150, [128, 60, 0]], [200, [144, 62, 100]], [300, [144, 64, 100]]])",
         {R"({"clock":100,"event":"note_on","voice":1,"note":60,"velocity":100})",
          R"({"clock":150,"event":"note_off","voice":1})",
          R"({"clock":200,"event":"note_on","voice":2,"note":62,"velocity":100})",
          R"({"clock":300,"event":"note_on","voice":1,"note":64,"velocity":100})"}},
        {"a sounding note retriggers its voice; velocity 0 is a note-off", 3,
         R"([[100, [144, 60, 100]], [200, [144, 62, 100]], [300, [144, 60, 50]], [400, [144, 60, 0]]])",
         {R"({"clock":100,"event":"note_on","voice":1,"note":60,"velocity":100})",
          R"({"clock":200,"event":"note_on","voice":2,"note":62,"velocity":100})",
          R"({"clock":300,"event":"note_on","voice":1,"note":60,"velocity":50})",
          R"({"clock":400,"event":"note_off","voice":1})", R"({"clock":880,"event":"silent","voice":1})"}},
        {"the pedal holds a released note until it lifts", 2,
         R"([[100, [176, 64, 127]], [110, [144, 60, 100]], [200, [128, 60, 0]], [300, [176, 64, 0]]])",
         {R"({"clock":110,"event":"note_on","voice":1,"note":60,"velocity":100})",
          R"({"clock":300,"event":"note_off","voice":1})", R"({"clock":780,"event":"silent","voice":1})"}},
        {"a release ends in silence and the voice is free again", 1,
         R"([[100, [144, 60, 100]], [200, [128, 60, 0]], [5000, [144, 67, 100]]])",
         {R"({"clock":100,"event":"note_on","voice":1,"note":60,"velocity":100})",
          R"({"clock":200,"event":"note_off","voice":1})", R"({"clock":680,"event":"silent","voice":1})",
          R"({"clock":5000,"event":"note_on","voice":1,"note":67,"velocity":100})"}},
    };
    for (const Case& c : cases) {
        TempFolder temp;
        temp.write("p.json", std::string(R"({"sample_rate": 48000, "block_size": 64, "length": 8000,
          "modules": [{"id": "osc", "plugin": "audio_osc_a"}, {"id": "pan", "plugin": "panner"}],
          "connections": [{"from": "osc:Wave.Out", "to": "pan:Audio_In"}],
          "outputs": ["pan:Left"],
          "midi": {"voices": {"count": )") + std::to_string(c.voices) + R"(, "modules": ["osc", "pan"]},
                   "note": "osc:Pitch", "gate": {"pin": "pan:Volume", "release_ms": 10},
                   "on_note": {"osc:Active": "ON"}, "on_silent": {"osc:Active": "OFF"},
                   "events": )" + c.events + "}}");
        const CommandResult r = runVxhost("render '" + temp.file("p.json") + "' -o '" + temp.file("o.wav") +
                                          "' --trace '" + temp.file("t.jsonl") + "'");
        ASSERT_EQ(r.exitCode, 0) << c.what << ": " << r.output;
        std::vector<std::string> voices;
        for (const std::string& line : traceLines(temp.file("t.jsonl"), true))
            if (line.find("\"event\":\"note_") != std::string::npos || line.find("\"event\":\"silent\"") != std::string::npos)
                voices.push_back(line);
        EXPECT_EQ(voices, c.expected) << c.what;
        if (std::string(c.what).find("silence") != std::string::npos) {
            // After its release the voice's modules go to sleep: silent voices cost next to nothing.
            const auto lines = traceLines(temp.file("t.jsonl"), true);
            bool oscSleeps = false;
            for (const std::string& line : lines)
                if (line.find(R"("module":"osc#1","event":"sleep")") != std::string::npos) {
                    const int clock = std::stoi(line.substr(line.find(':') + 1));
                    oscSleeps = oscSleeps || (clock > 680 && clock < 5000);
                }
            EXPECT_TRUE(oscSleeps) << c.what;
        }
    }
}

// The gate is generated like a ramp: from 0 to V (times velocity / 127) over the attack, held, then to 0 over the
// release, each sample worked out in double and rounded once. Seen through a mixer passing A alone.
TEST(Midi, TheGateRisesHoldsAndFallsSampleExactly) {
    TempFolder temp;
    temp.write("p.json", R"({"sample_rate": 1000, "block_size": 16, "length": 200,
      "modules": [{"id": "m", "plugin": "x_mix", "pins": {"Mix +/-5": -5}}],
      "outputs": ["m:Out"],
      "midi": {"voices": {"count": 1, "modules": ["m"]},
               "gate": {"pin": "m:Signal_A", "attack_ms": 10, "release_ms": 20, "volts": 8, "velocity": true},
               "events": [[30, [144, 60, 100]], [100, [128, 60, 0]]]}})");
    const CommandResult r = runVxhost("render '" + temp.file("p.json") + "' -o '" + temp.file("o.wav") + "'");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const auto out = readWavChannels(temp.file("o.wav"))[0];
    ASSERT_EQ(out.size(), 200u);
    const double top = 8.0 * (100 / 127.0);
    for (int i = 0; i < 200; ++i) {
        double volts = 0.0;
        if (i >= 30 && i < 40) volts = top * (i - 30) / 10.0;
        if (i >= 40 && i < 100) volts = top;
        if (i >= 100 && i < 120) volts = top + (0.0 - top) * (i - 100) / 20.0;
        ASSERT_EQ(out[i], static_cast<float>(volts / 10.0)) << "sample " << i;
    }
}

TEST(Midi, BrokenFilesAndBadSectionsAreOneErrorLineAndNoFile) {
    TempFolder temp;
    temp.write("p.json", std::string("{") + kOneVoice + R"(,
      "midi": {"voices": {"count": 2, "modules": ["osc"]}, "note": "osc:Pitch"}})");
    const std::string good = midiFile({{10, {0x90, 60, 100}}, {100, {0x80, 60, 0}}});
    struct FileCase {
        const char* what;
        std::string bytes;
        const char* message;
    };
    const std::vector<FileCase> files = {
        {"not a MIDI file", "RIFF....WAVE", "not a Standard MIDI File"},
        {"truncated", good.substr(0, good.size() - 6), "truncated"},
        {"a data byte with no status", midiFile({{0, {0x3c, 0x40}}}), "no status"},
        {"format 2", good.substr(0, 8) + std::string("\x00\x02", 2) + good.substr(10), "format 2"},
        {"a tempo of 0", midiFile({{0, {0xFF, 0x51, 0x03, 0, 0, 0}}, {10, {0x90, 60, 100}}}), "a tempo of 0"},
        {"SMPTE -128 frames a second", good.substr(0, 12) + std::string("\x80\x01", 2) + good.substr(14), "a bad SMPTE time division"},
        // The last note-off 100 samples before 2^31: the one-second tail goes past what a render holds (the
        // patch without a length of its own plays the whole file).
        {"past 2^31 samples", midiFile({{10, {0x90, 60, 100}}, {42949670, {0x80, 60, 0}}}), "bad.mid: the MIDI with its release and tail lasts"},
    };
    std::string untimed = std::string("{") + kOneVoice + R"(, "midi": {"voices": {"count": 2, "modules": ["osc"]}, "note": "osc:Pitch"}})";
    untimed.erase(untimed.find(R"("length": 12000,)"), 16);
    temp.write("untimed.json", untimed);
    for (const FileCase& f : files) {
        temp.write("bad.mid", f.bytes);
        const CommandResult r = runVxhost("render '" + temp.file("untimed.json") + "' --midi '" + temp.file("bad.mid") +
                                          "' -o '" + temp.file("o.wav") + "'");
        EXPECT_EQ(r.exitCode, 5) << f.what << ": " << r.output;
        EXPECT_NE(r.output.find(f.message), std::string::npos) << f.what << ": " << r.output;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
        EXPECT_FALSE(std::filesystem::exists(temp.file("o.wav"))) << f.what;
    }
    struct SectionCase {
        const char* midi;
        int exitCode;
        const char* message;
    };
    const std::vector<SectionCase> sections = {
        {R"({"voices": {"count": 0, "modules": ["osc"]}})", 6, "from 1 to 64"},
        {R"({"voices": {"count": 65, "modules": ["osc"]}})", 6, "from 1 to 64"},
        {R"({"voices": {"count": 2, "modules": ["nope"]}})", 7, "unknown module id \"nope\""},
        {R"({"voices": {"count": 2, "modules": ["osc"]}, "note": "pan:Volume"})", 7, "not a pin of a voice module"},
        {R"({"voices": {"count": 2, "modules": ["pan"]}, "note": "pan:Audio_In"})", 8, "both connected and driven"},
        {R"({"voices": {"count": 2, "modules": ["osc"]}, "note": "osc:Pitch", "gate": {"pin": "osc:Pitch"}})", 8,
         "driven by midi.note already"},
        {R"({"voices": {"count": 2, "modules": ["osc"]}, "note": "osc:Waveform A"})", 6, "is a list pin"},
        {R"({"voices": {"count": 2, "modules": ["osc"]}, "bogus": 1})", 6, "unknown key \"bogus\""},
        {R"({"voices": {"count": 2, "modules": ["osc"]}, "events": [[0, [144, 200, 100]]]})", 6,
         "midi.events[0]: a data byte of 200 after the status byte"},
    };
    for (const SectionCase& c : sections) {
        temp.write("s.json", std::string("{") + kOneVoice + ", \"midi\": " + c.midi + "}");
        const CommandResult r = runVxhost("render '" + temp.file("s.json") + "' -o '" + temp.file("o.wav") + "'");
        EXPECT_EQ(r.exitCode, c.exitCode) << c.midi << ": " << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.midi << ": " << r.output;
    }
    // A shared module may not take the name the trace gives a voice's copy.
    std::string named = std::string("{") + kOneVoice + R"(, "midi": {"voices": {"count": 2, "modules": ["osc"]}}})";
    named.replace(named.find(R"({"id": "pan")"), 0, R"({"id": "osc#2", "plugin": "x_mix"}, )");
    temp.write("n.json", named);
    const CommandResult collision = runVxhost("render '" + temp.file("n.json") + "' -o '" + temp.file("o.wav") + "'");
    EXPECT_EQ(collision.exitCode, 6) << collision.output;
    EXPECT_NE(collision.output.find("modules[1].id: module id \"osc#2\" is how the trace names a voice's copy of \"osc\""),
              std::string::npos) << collision.output;
    // A pin set in "pins" cannot also be driven.
    std::string both = std::string("{") + kOneVoice + R"(, "midi": {"voices": {"count": 1, "modules": ["osc"]}, "note": "osc:Pitch"}})";
    both.replace(both.find(R"("Waveform A": "Saw")"), 0, R"("Pitch": 3, )");
    temp.write("b.json", both);
    const CommandResult r = runVxhost("render '" + temp.file("b.json") + "' -o '" + temp.file("o.wav") + "'");
    EXPECT_EQ(r.exitCode, 8) << r.output;
    EXPECT_NE(r.output.find("both set in \"pins\" and driven by midi.note"), std::string::npos) << r.output;
}

// The file's tempo map and running status, read straight through the library.
TEST(Midi, TempoChangesAndRunningStatusGiveTheClocks) {
    // Tempo 120 until tick 480, then 60 (1000000 us a quarter); note-ons with running status.
    std::string file = midiFile({{0, {0x90, 60, 100}}, {480, {0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40}},
                                 {480, {0x90, 62, 100}}, {960, {62, 0}}});
    const host::MidiFileEvents read =
        host::parseMidiFile(reinterpret_cast<const uint8_t*>(file.data()), file.size(), 48000.0, "t.mid");
    ASSERT_EQ(read.events.size(), 3u);
    EXPECT_EQ(read.events[0].clock, 0);
    EXPECT_EQ(read.events[1].clock, 24000);  // half a second at 120
    EXPECT_EQ(read.events[2].clock, 72000);  // then a whole second at 60
    EXPECT_EQ(read.events[2].bytes[0], 0x90); // the running status
    EXPECT_EQ(read.events[2].bytes[1], 62);
    EXPECT_EQ(read.endClock, 72000);
}

// The largest MIDI file vxhost reads (64 MiB: 22 M messages of three bytes, running status) costs less than 16
// bytes a message at its peak, the file's own bytes included: the messages are kept at 8 bytes each and never
// copied on the way to the render.
TEST(Midi, TheLargestFileCostsUnderSixteenBytesAMessage) {
#ifdef VX_TEST_SANITIZED
    GTEST_SKIP() << "the sanitizers' own memory would be counted";
#endif
    TempFolder temp;
    const std::size_t messages = ((64u << 20) - 100) / 3;
    std::string track = std::string("\x00\x90\x3c\x64", 4);
    track.reserve(3 * messages + 8);
    for (std::size_t i = 1; i < messages; ++i) track += {static_cast<char>(i & 1), 0x3c, static_cast<char>(i & 1 ? 0 : 0x64)};
    track += std::string("\x00\xff\x2f\x00", 4);
    auto be = [](uint32_t value, int count) {
        std::string out;
        for (int i = count - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
        return out;
    };
    temp.write("big.mid", "MThd" + be(6, 4) + be(0, 2) + be(1, 2) + be(480, 2) + "MTrk" +
                              be(static_cast<uint32_t>(track.size()), 4) + track);
    std::string().swap(track);
    // Spawned (no copy of this process's memory to count): the peak is vxhost's own.
    const std::string patch = std::string(VX_TEST_SOURCE_DIR) + "/examples/voice.json", midi = temp.file("big.mid"),
                      wav = temp.file("big.wav");
    const char* arguments[] = {VX_TEST_VXHOST, "render", patch.c_str(), "--midi", midi.c_str(), "--length", "1000",
                               "-o", wav.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, VX_TEST_VXHOST, &actions, nullptr, const_cast<char* const*>(arguments), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "vxhost render failed";
    EXPECT_LT(static_cast<double>(usage.ru_maxrss) * 1024.0, 16.0 * static_cast<double>(messages))
        << "peak " << usage.ru_maxrss / 1024 << " MiB for " << messages << " messages";
}

} // namespace
} // namespace vx::test
