// Playing a patch: the "midi" section's voices through vxhost render, from a MIDI file and from events in the
// patch, against hand-written patches with the same settings at the same clocks; voice allocation; the gate's
// shape; and broken MIDI files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>

#include "live/period_fifo.h"
#include "midi/midi_file.h"
#include "run/engine.h"
#include "test_support.h"

namespace vx::test {
namespace {

using TrackEvents = std::vector<std::pair<uint32_t, std::vector<uint8_t>>>;

// A Standard MIDI File of `tracks` (format 0 for one, 1 for more), each a list of (tick, bytes), 480 ticks a quarter
// at 120 beats a minute: at 48 kHz one tick is 50 samples.
std::string midiFileOfTracks(const std::vector<TrackEvents>& tracks) {
    // Big-endian, most significant byte first, as a Standard MIDI File stores its numbers: be(480,
    // 2) gives the bytes 0x01 0xE0, and be(6, 4) the header length 0, 0, 0, 6.
    auto be = [](uint32_t value, int count) {
        std::string out;
        for (int i = count - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
        return out;
    };
    std::string chunks;
    for (const TrackEvents& events : tracks) {
        std::string track;
        // The tick count starts over for each track, because a track's first delta time counts
        // from the start of the file's time, not from the end of the track before it.
        uint32_t last = 0;
        // A variable-length quantity: the value is taken seven bits at a time from the low end,
        // and each further group goes in front with its top bit set to say that more bytes follow.
        // 480 is 3 x 128 + 96, so it becomes 0x83 0x60.
        auto vlq = [&](uint32_t value) {
            // The low seven bits go in first without the top bit, which marks the last byte. It
            // also means that a delta of 0 still writes one byte, as the format needs.
            std::string bytes(1, static_cast<char>(value & 0x7F));
            while (value >>= 7) bytes.insert(bytes.begin(), static_cast<char>(0x80 | (value & 0x7F)));
            track += bytes;
        };
        for (const auto& [tick, bytes] : events) {
            // The file stores the distance from the previous event, so the ticks of a track must
            // not go down: the subtraction is unsigned, and a smaller tick would wrap to a huge
            // delta. Two events at one tick give a delta of 0.
            vlq(tick - last);
            last = tick;
            // The bytes go in exactly as given, with no check. The tests below depend on this to
            // write meta events, messages without a status byte (running status) and deliberately
            // broken tracks.
            track.append(bytes.begin(), bytes.end());
        }
        // A delta of 0 and the end-of-track meta event. The length 4 must be spelled out, because
        // the literal starts with a zero byte and would otherwise be read as an empty string.
        track += std::string("\x00\xff\x2f\x00", 4);
        // The chunk's length is taken once the end-of-track event is in, since it has to cover
        // that event too.
        chunks += "MTrk" + be(static_cast<uint32_t>(track.size()), 4) + track;
    }
    const auto count = static_cast<uint32_t>(tracks.size());
    // The header is 14 bytes: the format sits at offset 8, the track count at 10 and the division
    // at 12. The broken-file cases cut and patch the bytes at these offsets, so they depend on
    // this layout.
    return "MThd" + be(6, 4) + be(count > 1 ? 1 : 0, 2) + be(count, 2) + be(480, 2) + chunks;
}

// The one-track form, which makes a format 0 file.
std::string midiFile(const TrackEvents& events) { return midiFileOfTracks({events}); }

// Reads a trace one line at a time. With withVoiceEvents false, the lines about messages and
// voices are dropped, which leaves what the modules did; that part can be compared with the trace
// of a patch that has no "midi" section.
std::vector<std::string> traceLines(const std::string& path, bool withVoiceEvents) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // The prefix "note_ covers both note_on and note_off, and a stolen voice's note_off with
        // them.
        const bool voiceEvent = line.find("\"event\":\"midi\"") != std::string::npos ||
                                line.find("\"event\":\"note_") != std::string::npos ||
                                line.find("\"event\":\"silent\"") != std::string::npos;
        if (withVoiceEvents || !voiceEvent) lines.push_back(line);
    }
    return lines;
}

// The body of a patch without its outer braces, so that a test can add a "midi" section behind it
// and close the object itself. The pitch and volume pins are left unset for the MIDI to drive.
// Some tests find pieces of this text to cut or insert ("length": 12000, the start of the pan
// module, "Waveform A": "Saw"), so its spelling and spacing matter to them.
const char* kOneVoice = R"(
  "sample_rate": 48000, "block_size": 256, "length": 12000,
  "modules": [
    {"id": "osc", "plugin": "audio_osc_a", "pins": {"Waveform A": "Saw"}},
    {"id": "pan", "plugin": "panner"}],
  "connections": [{"from": "osc:Wave.Out", "to": "pan:Audio_In"}],
  "outputs": ["pan:Left", "pan:Right"])";

// Renders the same music twice, once through the "midi" section and once from timed pin values,
// and compares the samples and the modules' events. The gate has no attack and no release, so it
// steps at once, and on_silent takes effect at the clock of the note-off itself.
TEST(Midi, RenderOfAFileEqualsTheHandWrittenPatchSampleForSampleAndEventForEvent) {
    TempFolder temp;
    // Notes at ticks 10-100 and 120-200: clocks 500-5000 and 6000-10000.
    temp.write("notes.mid", midiFile({{10, {0x90, 60, 100}}, {100, {0x80, 60, 0}}, {120, {0x90, 64, 90}},
                                      {200, {0x80, 64, 0}}}));
    temp.write("played.json", std::string("{") + kOneVoice + R"(,
      "midi": {"voices": {"count": 1, "modules": ["osc", "pan"]}, "note": "osc:Pitch",
               "gate": {"pin": "pan:Volume", "volts": 10},
               "on_note": {"osc:Active": "ON"}, "on_silent": {"osc:Active": "OFF"}}})");
    // The pitch pin follows (note - 9) / 12 volts: note 60 is 4.25 and note 69 is 5. Note 64 is
    // 4.58333..., which has no short decimal form, so it is printed with the 17 digits that bring
    // a double back unchanged from text.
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
    // The channels are compared as exact floats, with no tolerance: both patches have to set the
    // same values at the same samples.
    const auto a = readWavChannels(temp.file("played.wav")), b = readWavChannels(temp.file("written.wav"));
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a, b);
    // Two silent renders would be equal as well, so the output must also be heard.
    EXPECT_GT(*std::max_element(a[0].begin(), a[0].end()), 0.1f);
    // The hand-written patch has no messages and no voices, so those lines are left out of the
    // played trace before the two are compared.
    EXPECT_EQ(traceLines(temp.file("played.jsonl"), false), traceLines(temp.file("written.jsonl"), false));
    // The comparison above ignores the voice events, so one of them is checked here: the second
    // note, at tick 120, which is 120 x 50 = clock 6000.
    const auto withVoices = traceLines(temp.file("played.jsonl"), true);
    EXPECT_NE(std::find(withVoices.begin(), withVoices.end(),
                        R"({"clock":6000,"event":"note_on","voice":1,"note":64,"velocity":90})"),
              withVoices.end());
}

// Voices are taken free first, then the one released longest ago, then the one held longest (stolen: it fades out
// before the new note starts); a note already sounding retriggers its voice; the pedal holds released notes until it lifts; a silent voice sleeps.
TEST(Midi, VoiceAllocationStealingRetriggerAndSustain) {
    // One patch of a few messages and the voice lines it must leave in the trace.
    struct Case {
        const char* what;
        int voices;
        // JSON pairs of a clock and a message, with the bytes in decimal: 144 is a note-on, 128 a
        // note-off and 176 a controller, where controller 64 is the pedal.
        const char* events;
        std::vector<std::string> expected; // trace lines of the voices, in order
    };
    // The gate's release is 10 ms, 480 samples at 48 kHz, so a note released at clock 200 is
    // silent at 680, and one released at 300 at 780. A voice that is still held at the end of the
    // patch leaves no "silent" line. A voice that is stolen during its release gets a second
    // note_off, marked stolen, and the new note follows 144 samples later.
    const std::vector<Case> cases = {
        {"free voices first, then the oldest held", 2,
         R"([[100, [144, 60, 100]], [200, [144, 62, 100]], [300, [144, 64, 100]]])",
         {R"({"clock":100,"event":"note_on","voice":1,"note":60,"velocity":100})",
          R"({"clock":200,"event":"note_on","voice":2,"note":62,"velocity":100})",
          // stolen: the old note fades out over 3 ms (144 samples), then the new one starts
          R"({"clock":300,"event":"note_off","voice":1,"note":60,"stolen":true})",
          R"({"clock":444,"event":"note_on","voice":1,"note":64,"velocity":100})"}},
        {"the voice released longest ago before a held one", 2,
         R"([[100, [144, 60, 100]], [150, [128, 60, 0]], [200, [144, 62, 100]], [300, [144, 64, 100]]])",
         {R"({"clock":100,"event":"note_on","voice":1,"note":60,"velocity":100})",
          R"({"clock":150,"event":"note_off","voice":1})",
          R"({"clock":200,"event":"note_on","voice":2,"note":62,"velocity":100})",
          R"({"clock":300,"event":"note_off","voice":1,"note":60,"stolen":true})",
          R"({"clock":444,"event":"note_on","voice":1,"note":64,"velocity":100})"}},
        {"a releasing voice before the oldest held one", 2,
         R"([[100, [144, 60, 100]], [200, [144, 62, 100]], [250, [128, 62, 0]], [300, [144, 64, 100]]])",
         {R"({"clock":100,"event":"note_on","voice":1,"note":60,"velocity":100})",
          R"({"clock":200,"event":"note_on","voice":2,"note":62,"velocity":100})",
          R"({"clock":250,"event":"note_off","voice":2})",
          R"({"clock":300,"event":"note_off","voice":2,"note":62,"stolen":true})",
          R"({"clock":444,"event":"note_on","voice":2,"note":64,"velocity":100})"}},
        {"of two releasing voices the one released first, not the one held first", 2,
         R"([[100, [144, 60, 100]], [200, [144, 62, 100]], [250, [128, 62, 0]], [260, [128, 60, 0]],
             [300, [144, 64, 100]]])",
         {R"({"clock":100,"event":"note_on","voice":1,"note":60,"velocity":100})",
          R"({"clock":200,"event":"note_on","voice":2,"note":62,"velocity":100})",
          R"({"clock":250,"event":"note_off","voice":2})", R"({"clock":260,"event":"note_off","voice":1})",
          R"({"clock":300,"event":"note_off","voice":2,"note":62,"stolen":true})",
          R"({"clock":444,"event":"note_on","voice":2,"note":64,"velocity":100})",
          R"({"clock":740,"event":"silent","voice":1})"}},
        {"a note in its release retriggers its own voice, not a free one", 2,
         R"([[100, [144, 60, 100]], [150, [128, 60, 0]], [200, [144, 60, 90]]])",
         {R"({"clock":100,"event":"note_on","voice":1,"note":60,"velocity":100})",
          R"({"clock":150,"event":"note_off","voice":1})",
          R"({"clock":200,"event":"note_on","voice":1,"note":60,"velocity":90})"}},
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
        {"the pedal is down from 64 and up below it", 2,
         R"([[100, [176, 64, 64]], [110, [144, 60, 100]], [200, [128, 60, 0]], [300, [176, 64, 63]]])",
         {R"({"clock":110,"event":"note_on","voice":1,"note":60,"velocity":100})",
          R"({"clock":300,"event":"note_off","voice":1})", R"({"clock":780,"event":"silent","voice":1})"}},
        {"all sound off (120) releases every note", 2,
         R"([[100, [144, 60, 100]], [150, [144, 62, 100]], [200, [176, 120, 0]]])",
         {R"({"clock":100,"event":"note_on","voice":1,"note":60,"velocity":100})",
          R"({"clock":150,"event":"note_on","voice":2,"note":62,"velocity":100})",
          R"({"clock":200,"event":"note_off","voice":1})", R"({"clock":200,"event":"note_off","voice":2})",
          R"({"clock":680,"event":"silent","voice":1})", R"({"clock":680,"event":"silent","voice":2})"}},
        {"all notes off (123) releases a note the pedal holds", 1,
         R"([[90, [176, 64, 127]], [100, [144, 60, 100]], [150, [128, 60, 0]], [200, [176, 123, 0]]])",
         {R"({"clock":100,"event":"note_on","voice":1,"note":60,"velocity":100})",
          R"({"clock":200,"event":"note_off","voice":1})", R"({"clock":680,"event":"silent","voice":1})"}},
        {"a release ends in silence and the voice is free again", 1,
         R"([[100, [144, 60, 100]], [200, [128, 60, 0]], [5000, [144, 67, 100]]])",
         {R"({"clock":100,"event":"note_on","voice":1,"note":60,"velocity":100})",
          R"({"clock":200,"event":"note_off","voice":1})", R"({"clock":680,"event":"silent","voice":1})",
          R"({"clock":5000,"event":"note_on","voice":1,"note":67,"velocity":100})"}},
    };
    for (const Case& c : cases) {
        TempFolder temp;
        // The block is 64 samples, and clocks such as 100 and 444 are not multiples of it, so the
        // voices have to act inside a block and not just at its start.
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
        // The trace also holds the incoming messages and the modules' own events. Just the note
        // and silent lines are kept, in trace order, and the whole list must match, so an extra
        // event fails the case as surely as a missing one.
        std::vector<std::string> voices;
        for (const std::string& line : traceLines(temp.file("t.jsonl"), true))
            if (line.find("\"event\":\"note_") != std::string::npos || line.find("\"event\":\"silent\"") != std::string::npos)
                voices.push_back(line);
        EXPECT_EQ(voices, c.expected) << c.what;
        // The case is picked by the word "silence" in its description: if that text is reworded,
        // this check stops running without a failure.
        if (std::string(c.what).find("silence") != std::string::npos) {
            // After its release the voice's modules go to sleep: silent voices cost next to nothing.
            const auto lines = traceLines(temp.file("t.jsonl"), true);
            bool oscSleeps = false;
            for (const std::string& line : lines)
                if (line.find(R"("module":"osc#1","event":"sleep")") != std::string::npos) {
                    // A trace line starts with {"clock":N, so the number begins after the first
                    // colon and stoi stops at the comma.
                    const int clock = std::stoi(line.substr(line.find(':') + 1));
                    // The sleep has to fall between the end of the release at 680 and the next
                    // note at 5000. A sleep before the first note would show nothing about a voice
                    // that has played.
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
    // At 1 kHz one millisecond is one sample, so the attack is 10 samples and the release 20. With
    // blocks of 16, the attack from 30 to 40 crosses the block boundary at 32 and the release from
    // 100 to 120 the one at 112, so a ramp that started over at a block would show.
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
    // The peak with velocity 100 is 8 x 100 / 127, about 6.3 V, which comes out as a sample of
    // about 0.63, since 10 V is 1.0.
    const double top = 8.0 * (100 / 127.0);
    for (int i = 0; i < 200; ++i) {
        double volts = 0.0;
        // The ramp's first sample is still 0: at 30 the gate is at 0 V, at 35 at half the peak,
        // and it reaches the peak at 40, the first sample after the ramp.
        if (i >= 30 && i < 40) volts = top * (i - 30) / 10.0;
        if (i >= 40 && i < 100) volts = top;
        // Written in the form from + (to - from) x t / length, although the target is 0. The
        // comparison is exact, and a rearranged formula could round differently in the last bit.
        if (i >= 100 && i < 120) volts = top + (0.0 - top) * (i - 100) / 20.0;
        // ASSERT rather than EXPECT, so that the first wrong sample ends the test instead of up to
        // 200 failures being printed.
        ASSERT_EQ(out[i], static_cast<float>(volts / 10.0)) << "sample " << i;
    }
}

// Pitch bend (least significant data byte first) moves the note's pitch at once; a controller moves its pin along a
// line of smooth_ms, and a message during the line starts the next one from where the line is. Seen through a
// mixer passing A alone, at rates where a millisecond is not one sample.
TEST(Midi, BendAndControllersMoveTheirPinsSampleExactly) {
    // As the lines are worked out: from + (to - from) x t / length, in double.
    auto line = [](double from, double to, int t, int length) { return from + (to - from) * static_cast<double>(t) / length; };
    struct Case {
        const char* what;
        int rate;
        const char* midi;
        int first; // samples before it are not looked at
        // The volts expected at the pin for a sample number, before the division by 10 that turns
        // them into an output sample.
        std::function<double(int)> volts;
    };
    // The bend's 14-bit value is 80 x 128 + 32 = 10272, which is 2080 above the centre of 8192.
    // With a range of 2 semitones that is 2 x 2080 / 8192 / 12, about 0.042 V on top of note 69's
    // 5 V. Were the two bytes swapped, the value would be 4176 and the pitch would go down.
    const std::vector<Case> cases = {
        {"a bend of +2080 (LSB 32, MSB 80) over 2 semitones", 1000,
         R"({"voices": {"count": 1, "modules": ["m"]}, "note": "m:Signal_A", "bend_semitones": 2,
             "events": [[20, [144, 69, 100]], [60, [224, 32, 80]]]})",
         20, [](int i) { return i < 60 ? 5.0 : 5.0 + 2.0 * (2080 / 8192.0) / 12.0; }},
        {"controller 74 over 10 ms = 20 samples at 2 kHz, up, down, and up again from half way", 2000,
         R"({"voices": {"count": 1, "modules": ["m"]},
             "cc": [{"number": 74, "pin": "m:Signal_A", "volts": [0, 8], "smooth_ms": 10}],
             "events": [[40, [176, 74, 127]], [80, [176, 74, 0]], [90, [176, 74, 127]]]})",
         0, [&](int i) {
             // The controller's line takes 20 samples: up from 0 V at 40 to 8 V at 60, held, then
             // down from 80. The message at 90 arrives when that fall is half done, at 4 V, so the
             // last line climbs from 4 V to 8 V and arrives at 110.
             if (i < 40) return 0.0;
             // The clamp to 20 holds the line's end value once it has arrived. The fall below
             // needs no clamp, because the next message comes after 10 of its 20 samples.
             if (i < 80) return line(0.0, 8.0, std::min(i - 40, 20), 20);
             if (i < 90) return line(8.0, 0.0, i - 80, 20);
             // The inner line gives the level at which the fall is broken off, 4 V. The new line
             // takes the full 20 samples although it has half the way to go.
             return line(line(8.0, 0.0, 10, 20), 8.0, std::min(i - 90, 20), 20);
         }},
    };
    for (const Case& c : cases) {
        TempFolder temp;
        temp.write("p.json", R"({"sample_rate": )" + std::to_string(c.rate) + R"(, "block_size": 16, "length": 200,
          "modules": [{"id": "m", "plugin": "x_mix", "pins": {"Mix +/-5": -5}}],
          "outputs": ["m:Out"], "midi": )" + c.midi + "}");
        const CommandResult r = runVxhost("render '" + temp.file("p.json") + "' -o '" + temp.file("o.wav") + "'");
        ASSERT_EQ(r.exitCode, 0) << c.what << ": " << r.output;
        const auto out = readWavChannels(temp.file("o.wav"))[0];
        ASSERT_EQ(out.size(), 200u) << c.what;
        // The bend case starts at its note-on, sample 20, so it says nothing about what the pitch
        // pin holds before the first note.
        for (int i = c.first; i < 200; ++i) ASSERT_EQ(out[i], static_cast<float>(c.volts(i) / 10.0)) << c.what << ", sample " << i;
    }
}

// The envelopes' documented segments, worked out here from their definitions: each segment runs from the level
// the envelope has where it starts (the previous segment's value there) to its target over its length, straight
// or shaped (1 - exp(-5 t / length)) / (1 - exp(-5)); every sample in double, rounded once.
struct Segment {
    int clock;     // where it starts
    double to;     // volts
    int length;    // samples (0: at once)
};

// Replays the segments sample by sample, carrying the level from one into the next, and returns
// output samples (volts / 10). The segments must be in order of their clocks: the loop waits for
// the next one's clock to come up, so one that is already past would hold back all those behind
// it.
std::vector<float> envelopeModel(const std::vector<Segment>& segments, bool exponential, int samples) {
    std::vector<float> out(static_cast<std::size_t>(samples), 0.0f);
    // Before the first segment the length is 0 and the target is 0, so value() gives 0 V.
    double from = 0.0, to = 0.0;
    int start = 0, length = 0;
    // Reads the variables by reference, so it gives the level of whichever segment is current when
    // it is called.
    auto value = [&](int clock) {
        // A segment of length 0 is at its target from its first sample on, and this return also
        // keeps the division below from dividing by 0.
        if (length <= 0) return to;
        // The fraction of the segment that has passed, held at 1 after its end, so that the target
        // level stays until another segment begins. That is how the sustain level is held without
        // a segment of its own.
        const double t = std::min(clock - start, length) / static_cast<double>(length);
        // Dividing by 1 - exp(-5) makes the curve arrive at exactly 1 when t is 1; without it the
        // segment would stop about 0.7 % short of its target. Half way through, the curve is
        // already at about 0.92, where the straight line is at 0.5.
        const double shape = exponential ? (1.0 - std::exp(-5.0 * t)) / (1.0 - std::exp(-5.0)) : t;
        return from + (to - from) * shape;
    };
    std::size_t next = 0;
    for (int c = 0; c < samples; ++c) {
        while (next < segments.size() && segments[next].clock == c) {
            // The level must be read before the target, start and length are overwritten, since
            // value() works from them. In the case of a release during the attack, the straight
            // ramp to 6.3 V over 10 samples is at half, 3.15 V, when the release begins at clock
            // 15, and the fall starts there.
            from = value(c);
            to = segments[next].to;
            start = c;
            length = segments[next].length;
            ++next;
        }
        out[static_cast<std::size_t>(c)] = static_cast<float>(value(c) / 10.0);
    }
    return out;
}

// Each stage of an envelope, a retrigger and a release from a non-zero level, a legato note on a busy voice (with no
// steal fade, so the new note's attack starts from where the old note is), the sustain pedal, in both shapes; two
// envelopes on two pins at once. Seen through mixers passing A alone (1 kHz:
// one sample a millisecond).
TEST(Midi, EnvelopesFollowTheirDocumentedSegmentsSampleExactly) {
    // About 6.3 V and 3.15 V. The cases that set "velocity" reach these peaks; those without it
    // reach the full 8 V whatever the note's velocity.
    const double p100 = 8.0 * (100 / 127.0), p50 = 8.0 * (50 / 127.0); // peaks of velocities 100 and 50
    struct Case {
        const char* what;
        const char* envelope; // the keys after "pin"
        const char* events;
        // The segments the gate must run through; the expected notes of the second envelope are
        // derived from the same list further down.
        std::vector<Segment> expected;
    };
    // The sustain is a fraction of the peak, so 0.5 of 8 V is 4 V. The retrigger at 70 finds the
    // release a third done, at about 2.1 V in the straight shape, and still takes the whole 10
    // samples to its new peak. With neither attack nor decay, the peak is never seen: the single
    // segment goes to 0.25 x 8 = 2 V. A note-off under the pedal adds no segment; the release
    // begins where the pedal lifts.
    const std::vector<Case> cases = {
        {"attack, decay, sustain, release",
         R"("attack_ms": 10, "decay_ms": 20, "sustain": 0.5, "release_ms": 30, "volts": 8, "velocity": true)",
         "[[10, [144, 60, 100]], [100, [128, 60, 0]]]",
         {{10, p100, 10}, {20, 0.5 * p100, 20}, {100, 0.0, 30}}},
        {"a release during the attack starts from where the attack is",
         R"("attack_ms": 10, "decay_ms": 20, "sustain": 0.5, "release_ms": 30, "volts": 8, "velocity": true)",
         "[[10, [144, 60, 100]], [15, [128, 60, 0]]]", {{10, p100, 10}, {15, 0.0, 30}}},
        {"a retrigger during the release rises from its level over the whole attack",
         R"("attack_ms": 10, "decay_ms": 20, "sustain": 0.5, "release_ms": 30, "volts": 8, "velocity": true)",
         "[[10, [144, 60, 100]], [60, [128, 60, 0]], [70, [144, 60, 50]], [150, [128, 60, 0]]]",
         {{10, p100, 10}, {20, 0.5 * p100, 20}, {60, 0.0, 30}, {70, p50, 10}, {80, 0.5 * p50, 20}, {150, 0.0, 30}}},
        {"a legato note on the one busy voice starts its attack from the sustain level",
         R"("attack_ms": 10, "decay_ms": 20, "sustain": 0.25, "release_ms": 30, "volts": 8, "velocity": true)",
         "[[10, [144, 60, 100]], [60, [144, 64, 50]], [120, [128, 64, 0]]]",
         {{10, p100, 10}, {20, 0.25 * p100, 20}, {60, p50, 10}, {70, 0.25 * p50, 20}, {120, 0.0, 30}}},
        {"the pedal holds the sustain level past the note-off",
         R"("attack_ms": 10, "decay_ms": 20, "sustain": 0.5, "release_ms": 30, "volts": 8)",
         "[[5, [176, 64, 127]], [10, [144, 60, 100]], [50, [128, 60, 0]], [120, [176, 64, 0]]]",
         {{10, 8.0, 10}, {20, 4.0, 20}, {120, 0.0, 30}}},
        {"no attack and no decay: straight to the peak, then to the sustain level",
         R"("sustain": 0.25, "release_ms": 10, "volts": 8)", "[[10, [144, 60, 100]], [50, [128, 60, 0]]]",
         {{10, 2.0, 0}, {50, 0.0, 10}}},
        {"no decay: the sustain level at the attack's end",
         R"("attack_ms": 10, "sustain": 0.25, "volts": 8)", "[[10, [144, 60, 100]], [50, [128, 60, 0]]]",
         {{10, 8.0, 10}, {20, 2.0, 0}, {50, 0.0, 0}}},
    };
    // Both shapes run through the same segments: the shape changes the path between two levels,
    // not the clocks or the targets. In the exponential shape an interrupted segment hands on a
    // different level, which the model works out for itself.
    for (const char* shape : {"linear", "exponential"})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + shape);
            TempFolder temp;
            // With steal_ms at 0, the legato note starts at its own clock instead of after a fade,
            // so the expected list goes straight from the sustain level into the new attack. The
            // second envelope sets no shape, decay, sustain or velocity.
            temp.write("p.json", std::string(R"({"sample_rate": 1000, "block_size": 16, "length": 200,
              "modules": [{"id": "m", "plugin": "x_mix", "pins": {"Mix +/-5": -5}},
                          {"id": "n", "plugin": "x_mix", "pins": {"Mix +/-5": -5}}],
              "outputs": ["m:Out", "n:Out"],
              "midi": {"voices": {"count": 1, "modules": ["m", "n"]}, "steal_ms": 0,
                       "gate": {"pin": "m:Signal_A", "shape": ")") + shape + "\", " + c.envelope + R"(},
                       "envelopes": [{"pin": "n:Signal_A", "attack_ms": 3, "release_ms": 5, "volts": -2}],
                       "events": )" + c.events + "}}");
            const CommandResult r = runVxhost("render '" + temp.file("p.json") + "' -o '" + temp.file("o.wav") + "'");
            ASSERT_EQ(r.exitCode, 0) << r.output;
            const auto out = readWavChannels(temp.file("o.wav"));
            ASSERT_EQ(out.size(), 2u);
            EXPECT_EQ(out[0], envelopeModel(c.expected, std::string(shape) == "exponential", 200));
            // The second envelope: its own times and level on its own pin, straight, from the same notes.
            std::vector<Segment> second;
            // In these cases a segment whose target is exactly 0 is a release, because no sustain
            // level is 0. Both envelopes are released by the same notes, so the second one falls
            // at the same clocks, over its own 5 samples.
            for (const Segment& s : c.expected)
                if (s.to == 0.0) second.push_back({s.clock, 0.0, 5});
            const std::string events = c.events;
            // Finds the note-ons in the JSON text itself. From each "[144" it steps back to the
            // comma before it and from there to the bracket that opens the event, and the number
            // behind that bracket is the clock. In "[[10, [144, 60, 100]]" this gives 10.
            for (std::size_t at = events.find("[144"); at != std::string::npos; at = events.find("[144", at + 1)) {
                const std::size_t open = events.rfind('[', events.rfind(',', at));
                // One segment per note-on is enough: the attack takes 3 samples to -2 V, and the
                // level then holds until the release.
                second.push_back({std::stoi(events.substr(open + 1)), -2.0, 3});
            }
            // The releases were added first and the note-ons after them, but the model needs its
            // segments in order of time. No two of them share a clock in these cases, so the order
            // is fully settled by the comparison.
            std::sort(second.begin(), second.end(), [](const Segment& a, const Segment& b) { return a.clock < b.clock; });
            // The second envelope is expected to be straight in both rounds, so a gate shape that
            // leaked over to it would fail here.
            EXPECT_EQ(out[1], envelopeModel(second, false, 200));
        }
}

// A setting or a controller that follows the note: volts + velocity_volts * velocity / 127 +
// key_volts_per_octave * (note - 60) / 12, from each note on; aftertouch (channel pressure) and the mod wheel as
// controllers. Two voices, whose pins the outputs sum.
TEST(Midi, VelocityAndKeyTrackingAndTheWheelAndPressureAsControllers) {
    TempFolder temp;
    // The modules s and c belong to the voices, so there are two copies of each and their outputs
    // add up; w and a are shared and exist once. In the messages, 208 is channel pressure and 176,
    // 1 is the mod wheel.
    temp.write("p.json", R"({"sample_rate": 1000, "block_size": 16, "length": 100,
      "modules": [{"id": "s", "plugin": "x_mix", "pins": {"Mix +/-5": -5}},
                  {"id": "c", "plugin": "x_mix", "pins": {"Mix +/-5": -5}},
                  {"id": "w", "plugin": "x_mix", "pins": {"Mix +/-5": -5}},
                  {"id": "a", "plugin": "x_mix", "pins": {"Mix +/-5": -5}}],
      "outputs": ["s:Out", "c:Out", "w:Out", "a:Out"],
      "midi": {"voices": {"count": 2, "modules": ["s", "c"]},
               "on_note": {"s:Signal_A": {"volts": 2, "velocity_volts": 3, "key_volts_per_octave": 1.5}},
               "cc": [{"number": 74, "pin": "c:Signal_A", "volts": [0, 10], "smooth_ms": 0, "velocity_volts": -1,
                       "key_volts_per_octave": 0.5},
                      {"number": "mod_wheel", "pin": "w:Signal_A", "volts": [0, 5], "smooth_ms": 0},
                      {"number": "aftertouch", "pin": "a:Signal_A", "volts": [1, 2], "smooth_ms": 0}],
               "events": [[10, [144, 72, 127]], [20, [144, 48, 64]], [30, [176, 74, 100]], [40, [176, 1, 127]],
                          [50, [208, 32]], [60, [128, 72, 0]], [70, [144, 67, 1]]]}})");
    const CommandResult r = runVxhost("render '" + temp.file("p.json") + "' -o '" + temp.file("o.wav") + "'");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const auto out = readWavChannels(temp.file("o.wav"));
    ASSERT_EQ(out.size(), 4u);
    // One voice's output sample, rounded to float by itself. The expected sums add two such
    // floats, because each voice's mixer gives a float before the voices are summed; adding the
    // volts first could round differently. For note 72 at velocity 127, the first setting gives 2
    // + 3 + 1.5 = 6.5 V, a sample of 0.65.
    auto tracked = [](double volts, double velocityVolts, double keyVolts, int note, int velocity) {
        return static_cast<float>((volts + velocityVolts * (velocity / 127.0) + keyVolts * ((note - 60) / 12.0)) / 10.0);
    };
    struct Expect {
        std::size_t channel;
        int clock;
        float sample;
    };
    // Controller 74 at 100 on its range from 0 to 10 V, about 7.87 V; the voice's velocity and key
    // parts are added on top of it.
    const double cc = 10.0 * (100 / 127.0);
    const float s1 = tracked(2, 3, 1.5, 72, 127), s2 = tracked(2, 3, 1.5, 48, 64);
    // The clocks lie between the messages, so each value has settled. Before its first message a
    // controller sits at the low end of its range: channel 1 at clock 15 has just the note's part,
    // -1 + 0.5 = -0.5 V, and the aftertouch pin is at 1 V until the pressure comes at 50. Note 72
    // ends at 60, so the note at 70 takes voice 1 while voice 2 still holds note 48.
    const Expect expected[] = {
        {0, 5, 0.0f}, {0, 15, s1}, {0, 25, s1 + s2},
        {0, 75, tracked(2, 3, 1.5, 67, 1) + s2}, // voice 1 again, its release over at once
        {1, 15, tracked(0, -1, 0.5, 72, 127)}, {1, 25, tracked(0, -1, 0.5, 72, 127) + tracked(0, -1, 0.5, 48, 64)},
        {1, 35, tracked(cc, -1, 0.5, 72, 127) + tracked(cc, -1, 0.5, 48, 64)},
        {2, 35, 0.0f}, {2, 45, static_cast<float>(5.0 / 10.0)}, {3, 45, static_cast<float>(1.0 / 10.0)},
        {3, 55, static_cast<float>((1.0 + 1.0 * (32 / 127.0)) / 10.0)},
    };
    for (const Expect& e : expected)
        EXPECT_EQ(out[e.channel][static_cast<std::size_t>(e.clock)], e.sample) << "channel " << e.channel << " at " << e.clock;
}

// First broken files against a sound patch, then bad "midi" sections in the patch, then two
// clashes between the section and the rest of the patch. In all of them vxhost must stop with the
// exit code of that kind of mistake and a message that names it.
TEST(Midi, BrokenFilesAndBadSectionsAreOneErrorLineAndNoFile) {
    TempFolder temp;
    temp.write("p.json", std::string("{") + kOneVoice + R"(,
      "midi": {"voices": {"count": 2, "modules": ["osc"]}, "note": "osc:Pitch"}})");
    // The track is 12 bytes: 4 for the note-on with its delta, 4 for the note-off with its delta
    // and 4 for the end of the track. The two cut files below count back from the end of these
    // bytes.
    const std::string good = midiFile({{10, {0x90, 60, 100}}, {100, {0x80, 60, 0}}});
    struct FileCase {
        const char* what;
        std::string bytes;
        const char* message;
    };
    // Cutting 6 bytes leaves the note-off's status without its data; cutting 8 ends the track
    // cleanly behind the note-on, but short of the length its chunk states. The format and the
    // time division are replaced in place at offsets 8 and 12, with explicit lengths because those
    // literals may hold zero bytes.
    const std::vector<FileCase> files = {
        {"not a MIDI file", "RIFF....WAVE", "not a Standard MIDI File"},
        {"truncated", good.substr(0, good.size() - 6), "truncated"},
        {"a track cut after its note-on", good.substr(0, good.size() - 8), "a track runs past the end of the file"},
        {"a data byte with no status", midiFile({{0, {0x3c, 0x40}}}), "no status"},
        {"format 2", good.substr(0, 8) + std::string("\x00\x02", 2) + good.substr(10), "format 2"},
        {"a tempo of 0", midiFile({{0, {0xFF, 0x51, 0x03, 0, 0, 0}}, {10, {0x90, 60, 100}}}), "a tempo of 0"},
        {"SMPTE -128 frames a second", good.substr(0, 12) + std::string("\x80\x01", 2) + good.substr(14), "a bad SMPTE time division"},
        // The last note-off 100 samples before 2^31: the one-second tail goes past what a render holds (the
        // patch without a length of its own plays the whole file).
        {"past 2^31 samples", midiFile({{10, {0x90, 60, 100}}, {42949670, {0x80, 60, 0}}}), "bad.mid: the MIDI with its release and tail lasts"},
    };
    std::string untimed = std::string("{") + kOneVoice + R"(, "midi": {"voices": {"count": 2, "modules": ["osc"]}, "note": "osc:Pitch"}})";
    // Takes out the 16 characters of the "length" key, so that vxhost has to work the length out
    // from the MIDI file. The case past 2^31 samples depends on this: with a length of its own the
    // patch would not play the whole file.
    untimed.erase(untimed.find(R"("length": 12000,)"), 16);
    temp.write("untimed.json", untimed);
    for (const FileCase& f : files) {
        temp.write("bad.mid", f.bytes);
        const CommandResult r = runVxhost("render '" + temp.file("untimed.json") + "' --midi '" + temp.file("bad.mid") +
                                          "' -o '" + temp.file("o.wav") + "'");
        // For a broken MIDI file the exit code is 5 in all these cases; what is wrong is told by
        // the message.
        EXPECT_EQ(r.exitCode, 5) << f.what << ": " << r.output;
        EXPECT_NE(r.output.find(f.message), std::string::npos) << f.what << ": " << r.output;
        // One line break in the output means one line of error, with no second message and no
        // progress text around it.
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
        // A failed render must not leave an output file behind, not even an empty one.
        EXPECT_FALSE(std::filesystem::exists(temp.file("o.wav"))) << f.what;
        std::filesystem::remove(temp.file("o.wav")); // each case on its own
    }
    struct SectionCase {
        const char* midi;
        int exitCode;
        const char* message;
    };
    // The exit codes in these cases fall into three groups: 6 for a value, key or kind of pin that
    // is not accepted, 7 for a module or pin that the section cannot refer to, and 8 for a pin
    // that would be driven twice. The voice count is tried just outside both ends of its range, at
    // 0 and 257. A controller may drive a shared module, as the mod wheel does in the test above,
    // but not with settings that follow a voice's note.
    const std::vector<SectionCase> sections = {
        {R"({"voices": {"count": 0, "modules": ["osc"]}})", 6, "from 1 to 256"},
        {R"({"voices": {"count": 257, "modules": ["osc"]}})", 6, "from 1 to 256"},
        {R"({"voices": {"count": 2, "modules": ["nope"]}})", 7, "unknown module id \"nope\""},
        {R"({"voices": {"count": 2, "modules": ["osc"]}, "note": "pan:Volume"})", 7, "not a pin of a voice module"},
        {R"({"voices": {"count": 2, "modules": ["pan"]}, "note": "pan:Audio_In"})", 8, "both connected and driven"},
        {R"({"voices": {"count": 2, "modules": ["osc"]}, "note": "osc:Pitch", "gate": {"pin": "osc:Pitch"}})", 8,
         "driven by midi.note already"},
        {R"({"voices": {"count": 2, "modules": ["osc"]}, "note": "osc:Waveform A"})", 6, "is a list pin"},
        {R"({"voices": {"count": 2, "modules": ["osc"]}, "bogus": 1})", 6, "unknown key \"bogus\""},
        {R"({"voices": {"count": 2, "modules": ["osc"]}, "events": [[0, [144, 200, 100]]]})", 6,
         "midi.events[0]: a data byte of 200 after the status byte"},
        {R"({"voices": {"count": 2, "modules": ["pan"]}, "gate": {"pin": "pan:Volume", "sustain": 1.5}})", 6,
         "midi.gate.sustain: expected a fraction of the peak from 0 to 1"},
        {R"({"voices": {"count": 2, "modules": ["pan"]}, "gate": {"pin": "pan:Volume", "decay_ms": -1}})", 6,
         "midi.gate.decay_ms: expected milliseconds"},
        {R"({"voices": {"count": 2, "modules": ["pan"]}, "gate": {"pin": "pan:Volume", "shape": "log"}})", 6,
         "expected \"linear\" or \"exponential\""},
        {R"({"voices": {"count": 2, "modules": ["pan"]}, "envelopes": {"pin": "pan:Volume"}})", 6,
         "midi.envelopes: expected an array of envelopes"},
        {R"({"voices": {"count": 2, "modules": ["pan"]}, "envelopes": [{"attack_ms": 3}]})", 6, "midi.envelopes[0]"},
        {R"({"voices": {"count": 2, "modules": ["pan"]}, "envelopes": [{"pin": "pan:Volume", "hold_ms": 3}]})", 6,
         "unknown key \"hold_ms\""},
        {R"({"voices": {"count": 2, "modules": ["pan"]}, "gate": {"pin": "pan:Volume"}, "envelopes": [{"pin": "pan:Volume"}]})",
         8, "driven by midi.gate already"},
        {R"({"voices": {"count": 2, "modules": ["osc"]}, "on_note": {"osc:Pitch": {"volts": 1, "key_volts": 1}}})", 6,
         "unknown key \"key_volts\""},
        {R"({"voices": {"count": 2, "modules": ["osc"]}, "on_note": {"osc:Pitch": {"velocity_volts": 1}}})", 6,
         "\"volts\""},
        {R"({"voices": {"count": 2, "modules": ["osc"]}, "on_note": {"osc:Wave Mode": {"volts": 1, "velocity_volts": 1}}})", 6,
         "is a list pin; velocity_volts and key_volts_per_octave need a float pin"},
        {R"({"voices": {"count": 2, "modules": ["osc"]}, "on_silent": {"osc:Pitch": {"volts": 1}}})", 6,
         "expected an item or a number of volts"},
        {R"({"voices": {"count": 2, "modules": ["osc"]}, "cc": [{"number": 1, "pin": "pan:Volume", "key_volts_per_octave": 1}]})",
         7, "not a pin of a voice module; velocity_volts and key_volts_per_octave follow a voice's note"},
        {R"({"voices": {"count": 2, "modules": ["osc"]}, "cc": [{"number": "wheel", "pin": "osc:Pitch"}]})", 6,
         "\"mod_wheel\" or \"aftertouch\""},
        {R"({"voices": {"count": 2, "modules": ["osc"]}, "cc": [{"number": 1, "pin": "osc:Pitch", "velocity_volts": "x"}]})", 6,
         "velocity_volts: expected volts from -100 to 100"},
    };
    // No --midi is given and most of the sections have no events, so the section is rejected for
    // what it says and not for what is played.
    for (const SectionCase& c : sections) {
        temp.write("s.json", std::string("{") + kOneVoice + ", \"midi\": " + c.midi + "}");
        const CommandResult r = runVxhost("render '" + temp.file("s.json") + "' -o '" + temp.file("o.wav") + "'");
        EXPECT_EQ(r.exitCode, c.exitCode) << c.midi << ": " << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.midi << ": " << r.output;
    }
    // A shared module may not take the name the trace gives a voice's copy.
    std::string named = std::string("{") + kOneVoice + R"(, "midi": {"voices": {"count": 2, "modules": ["osc"]}}})";
    // A replace of zero characters is an insertion: the new module goes in front of pan and so
    // becomes modules[1], the position the message names. With a voice count of 2, osc#2 is the
    // name of the second voice's copy of osc.
    named.replace(named.find(R"({"id": "pan")"), 0, R"({"id": "osc#2", "plugin": "x_mix"}, )");
    temp.write("n.json", named);
    const CommandResult collision = runVxhost("render '" + temp.file("n.json") + "' -o '" + temp.file("o.wav") + "'");
    EXPECT_EQ(collision.exitCode, 6) << collision.output;
    EXPECT_NE(collision.output.find("modules[1].id: module id \"osc#2\" is how the trace names a voice's copy of \"osc\""),
              std::string::npos) << collision.output;
    // A pin set in "pins" cannot also be driven.
    std::string both = std::string("{") + kOneVoice + R"(, "midi": {"voices": {"count": 1, "modules": ["osc"]}, "note": "osc:Pitch"}})";
    // Inserts a fixed pitch into the pins of osc, the same pin that midi.note drives.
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
    // The tempo bytes 0x0F 0x42 0x40 are 1000000 microseconds a quarter, and the last message is
    // written without its status byte. The parser gets the sample rate because it returns clocks
    // in samples rather than ticks.
    const host::MidiFileEvents read =
        host::parseMidiFile(reinterpret_cast<const uint8_t*>(file.data()), file.size(), 48000.0, "t.mid");
    // Three events from four entries: the tempo change shapes the clocks but is not handed on as a
    // message.
    ASSERT_EQ(read.events.size(), 3u);
    EXPECT_EQ(read.events[0].clock, 0);
    EXPECT_EQ(read.events[1].clock, 24000);  // half a second at 120
    // The first 480 ticks are 50 samples each, 24000 in all; the next 480 are 100 samples each and
    // add 48000.
    EXPECT_EQ(read.events[2].clock, 72000);  // then a whole second at 60
    // The parser writes the missing status back in, so an event can be read without knowing the
    // one before it.
    EXPECT_EQ(read.events[2].bytes[0], 0x90); // the running status
    EXPECT_EQ(read.events[2].bytes[1], 62);
    // The end-of-track event has a delta of 0, so the file ends at the clock of its last message.
    EXPECT_EQ(read.endClock, 72000);
}

// The sample value the trace shows for `volts` (rounded once to float, printed as the trace prints it).
std::string traced(double volts) {
    std::ostringstream out;
    // Nine significant digits are enough to tell any two floats apart. Trailing zeros are not
    // printed: traced(5.0) is 0.5.
    out.precision(9);
    out << static_cast<float>(volts / 10.0);
    return out.str();
}

// What the README's "Play it" answers, each case a patch and the trace lines it must give: the messages, what the
// voices did, and the pitch pin (the mixer's Signal_A) of each voice.
TEST(Midi, WhatThePlayerGetsIsWhatTheReadmeSays) {
    struct Case {
        const char* what;
        int voices;
        // The text is placed directly in front of the "gate" key, so when it is not empty it has
        // to end in a comma.
        const char* keys;   // more keys of the midi section
        const char* events;
        std::vector<std::string> expected;
    };
    // (69 - 9) / 12 = 5 V. By the same rule notes 81 and 57, an octave up and down, are 6 V and 4
    // V.
    const double a4 = 5.0; // note 69
    // In the expected lines the pin's state is 0 at the start, 1 for a value that then holds and 2
    // where a glide begins. The gate has no release, so a voice's note_off and its silent line
    // share a clock. In the glide case, the line from 5 V to 6 V has run 30 of its 50 samples when
    // the next note comes at 230, so the new glide starts from 5.6 V and reaches 4 V at 280.
    const std::vector<Case> cases = {
        {"voices are numbered from 1; before its first note a voice's pitch pin holds its default", 2, "",
         R"([[100, [144, 69, 100]]])",
         {R"({"clock":0,"module":"v#1","event":"notify","pin":"Signal_A","index":0,"state":0,"value":0})",
          R"({"clock":0,"module":"v#2","event":"notify","pin":"Signal_A","index":0,"state":0,"value":0})",
          R"({"clock":100,"event":"midi","bytes":[144,69,100]})",
          R"({"clock":100,"event":"note_on","voice":1,"note":69,"velocity":100})",
          R"({"clock":100,"module":"v#1","event":"notify","pin":"Signal_A","index":0,"state":1,"value":)" + traced(a4) + "}"}},
        {"every channel plays, unless \"channel\" picks one (the others are traced only)", 1, R"("channel": 2,)",
         R"([[100, [144, 60, 100]], [200, [145, 69, 100]]])",
         {R"({"clock":0,"module":"v#1","event":"notify","pin":"Signal_A","index":0,"state":0,"value":0})",
          R"({"clock":100,"event":"midi","bytes":[144,60,100]})", R"({"clock":200,"event":"midi","bytes":[145,69,100]})",
          R"({"clock":200,"event":"note_on","voice":1,"note":69,"velocity":100})",
          R"({"clock":200,"module":"v#1","event":"notify","pin":"Signal_A","index":0,"state":1,"value":)" + traced(a4) + "}"}},
        {"the bend divides by 8192 both ways: full up is 8191/8192 of bend_semitones, full down all of it", 1, "",
         R"([[100, [144, 69, 100]], [200, [224, 127, 127]], [300, [224, 0, 0]]])",
         {R"({"clock":0,"module":"v#1","event":"notify","pin":"Signal_A","index":0,"state":0,"value":0})",
          R"({"clock":100,"event":"midi","bytes":[144,69,100]})",
          R"({"clock":100,"event":"note_on","voice":1,"note":69,"velocity":100})",
          R"({"clock":100,"module":"v#1","event":"notify","pin":"Signal_A","index":0,"state":1,"value":)" + traced(a4) + "}",
          R"({"clock":200,"event":"midi","bytes":[224,127,127]})",
          R"({"clock":200,"module":"v#1","event":"notify","pin":"Signal_A","index":0,"state":1,"value":)" +
              traced(a4 + 2.0 * (8191 / 8192.0) / 12.0) + "}",
          R"({"clock":300,"event":"midi","bytes":[224,0,0]})",
          R"({"clock":300,"module":"v#1","event":"notify","pin":"Signal_A","index":0,"state":1,"value":)" +
              traced(a4 + 2.0 * (-8192 / 8192.0) / 12.0) + "}"}},
        {"the pedal is down from value 64: 63 holds nothing, 64 holds the note until it lifts", 1, "",
         R"([[100, [176, 64, 63]], [110, [144, 69, 100]], [200, [128, 69, 0]], [300, [176, 64, 64]],
             [310, [144, 69, 100]], [400, [128, 69, 0]], [500, [176, 64, 0]]])",
         {R"({"clock":0,"module":"v#1","event":"notify","pin":"Signal_A","index":0,"state":0,"value":0})",
          R"({"clock":100,"event":"midi","bytes":[176,64,63]})", R"({"clock":110,"event":"midi","bytes":[144,69,100]})",
          R"({"clock":110,"event":"note_on","voice":1,"note":69,"velocity":100})",
          R"({"clock":110,"module":"v#1","event":"notify","pin":"Signal_A","index":0,"state":1,"value":)" + traced(a4) + "}",
          R"({"clock":200,"event":"midi","bytes":[128,69,0]})", R"({"clock":200,"event":"note_off","voice":1})",
          R"({"clock":200,"event":"silent","voice":1})", R"({"clock":300,"event":"midi","bytes":[176,64,64]})",
          R"({"clock":310,"event":"midi","bytes":[144,69,100]})",
          R"({"clock":310,"event":"note_on","voice":1,"note":69,"velocity":100})",
          R"({"clock":310,"module":"v#1","event":"notify","pin":"Signal_A","index":0,"state":1,"value":)" + traced(a4) + "}",
          R"({"clock":400,"event":"midi","bytes":[128,69,0]})", R"({"clock":500,"event":"midi","bytes":[176,64,0]})",
          R"({"clock":500,"event":"note_off","voice":1})", R"({"clock":500,"event":"silent","voice":1})"}},
        {"sustained voices are stolen as held ones are: the oldest note first", 2, "",
         R"([[50, [176, 64, 127]], [100, [144, 69, 100]], [200, [144, 81, 100]], [300, [128, 69, 0]],
             [310, [128, 81, 0]], [400, [144, 57, 100]]])",
         {R"({"clock":0,"module":"v#1","event":"notify","pin":"Signal_A","index":0,"state":0,"value":0})",
          R"({"clock":0,"module":"v#2","event":"notify","pin":"Signal_A","index":0,"state":0,"value":0})",
          R"({"clock":50,"event":"midi","bytes":[176,64,127]})", R"({"clock":100,"event":"midi","bytes":[144,69,100]})",
          R"({"clock":100,"event":"note_on","voice":1,"note":69,"velocity":100})",
          R"({"clock":100,"module":"v#1","event":"notify","pin":"Signal_A","index":0,"state":1,"value":)" + traced(a4) + "}",
          R"({"clock":200,"event":"midi","bytes":[144,81,100]})",
          R"({"clock":200,"event":"note_on","voice":2,"note":81,"velocity":100})",
          R"({"clock":200,"module":"v#2","event":"notify","pin":"Signal_A","index":0,"state":1,"value":)" + traced(6.0) + "}",
          R"({"clock":300,"event":"midi","bytes":[128,69,0]})", R"({"clock":310,"event":"midi","bytes":[128,81,0]})",
          R"({"clock":400,"event":"midi","bytes":[144,57,100]})",
          R"({"clock":400,"event":"note_off","voice":1,"note":69,"stolen":true})",
          R"({"clock":544,"event":"note_on","voice":1,"note":57,"velocity":100})",
          R"({"clock":544,"module":"v#1","event":"notify","pin":"Signal_A","index":0,"state":1,"value":)" + traced(4.0) + "}"}},
        {"a voice's first note does not glide, its next one does; a line that starts while the pin streams (a glide "
         "into another) is a new notification, streaming, at its first sample; milliseconds round to the nearest "
         "sample, halves away from zero (1.03125 ms: 49.5 samples, glided over 50)", 1,
         R"("glide_ms": 1.03125,)",
         R"([[100, [144, 69, 100]], [150, [128, 69, 0]], [200, [144, 81, 100]], [220, [128, 81, 0]], [230, [144, 57, 100]]])",
         {R"({"clock":0,"module":"v#1","event":"notify","pin":"Signal_A","index":0,"state":0,"value":0})",
          R"({"clock":100,"event":"midi","bytes":[144,69,100]})",
          R"({"clock":100,"event":"note_on","voice":1,"note":69,"velocity":100})",
          R"({"clock":100,"module":"v#1","event":"notify","pin":"Signal_A","index":0,"state":1,"value":)" + traced(a4) + "}",
          R"({"clock":150,"event":"midi","bytes":[128,69,0]})", R"({"clock":150,"event":"note_off","voice":1})",
          R"({"clock":150,"event":"silent","voice":1})", R"({"clock":200,"event":"midi","bytes":[144,81,100]})",
          R"({"clock":200,"event":"note_on","voice":1,"note":81,"velocity":100})",
          R"({"clock":200,"module":"v#1","event":"notify","pin":"Signal_A","index":0,"state":2,"value":)" + traced(a4) + "}",
          R"({"clock":220,"event":"midi","bytes":[128,81,0]})", R"({"clock":220,"event":"note_off","voice":1})",
          R"({"clock":220,"event":"silent","voice":1})", R"({"clock":230,"event":"midi","bytes":[144,57,100]})",
          R"({"clock":230,"event":"note_on","voice":1,"note":57,"velocity":100})",
          R"({"clock":230,"module":"v#1","event":"notify","pin":"Signal_A","index":0,"state":2,"value":)" +
              traced(a4 + (6.0 - a4) * 30 / 50) + "}",
          R"({"clock":280,"module":"v#1","event":"notify","pin":"Signal_A","index":0,"state":1,"value":)" + traced(4.0) + "}"}},
        {"two-byte messages (program change, channel pressure) are traced and do nothing", 1, "",
         R"([[100, [192, 5]], [150, [208, 40]]])",
         {R"({"clock":0,"module":"v#1","event":"notify","pin":"Signal_A","index":0,"state":0,"value":0})",
          R"({"clock":100,"event":"midi","bytes":[192,5]})", R"({"clock":150,"event":"midi","bytes":[208,40]})"}},
        {"notes still held at the end of the patch's events sound to the end of the render", 1, "",
         R"([[100, [144, 69, 100]]])",
         {R"({"clock":0,"module":"v#1","event":"notify","pin":"Signal_A","index":0,"state":0,"value":0})",
          R"({"clock":100,"event":"midi","bytes":[144,69,100]})",
          R"({"clock":100,"event":"note_on","voice":1,"note":69,"velocity":100})",
          R"({"clock":100,"module":"v#1","event":"notify","pin":"Signal_A","index":0,"state":1,"value":)" + traced(a4) + "}"}},
    };
    for (const Case& c : cases) {
        // Rendered inside the test's own process, which hands back the trace and the samples
        // directly. The gate drives Signal_B, which the mixer does not pass on, so it neither
        // changes the output nor adds lines for Signal_A.
        const Rendered out = renderInProcess(R"({"sample_rate": 48000, "block_size": 64, "length": 1000,
            "modules": [{"id": "v", "plugin": "x_mix", "pins": {"Mix +/-5": -5}}], "outputs": ["v:Out"],
            "midi": {"voices": {"count": )" + std::to_string(c.voices) + R"(, "modules": ["v"]}, "note": "v:Signal_A", )" +
                                             c.keys + R"( "gate": {"pin": "v:Signal_B", "volts": 1},
                     "events": )" + c.events + "}}");
        // The voices' events and the pitch pins' notifications, by clock (a block's voice events come first).
        std::vector<std::string> lines;
        std::istringstream trace(out.trace);
        for (std::string line; std::getline(trace, line);) {
            const bool notify = line.find("\"event\":\"notify\"") != std::string::npos;
            // Of the notifications, those of the pitch pin are kept; of the other lines, those
            // that name no module, which are the messages and the voices' events. The gate's pin
            // and whatever else the modules report fall away.
            if (notify ? line.find("\"pin\":\"Signal_A\"") != std::string::npos : line.find("\"module\"") == std::string::npos)
                lines.push_back(line);
        }
        // The sort must be stable: lines at one clock keep the order the trace gave them, and the
        // expected lists rely on it (message, then note_on, then the pin). The number starts at
        // character 9, behind {"clock":, and stol stops at the comma.
        std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
            return std::stol(a.substr(9)) < std::stol(b.substr(9));
        });
        EXPECT_EQ(lines, c.expected) << c.what;
        // Chosen by its description, like the sleep check in the allocation test; rewording the
        // case would switch this check off.
        if (std::string(c.what).find("end of the render") != std::string::npos) {
            EXPECT_EQ(out.channels[0].back(), 0.5f) << c.what; // the mixer passes Signal_A alone: 5 V
        }
    }
}

// From a MIDI file: a time between two samples is rounded to the nearest (halves away from zero); messages of two
// tracks at one tick come in file order; with --midi, the patch's own events are merged in (first at a shared clock).
TEST(Midi, FileTimesRoundToTheNearestSampleAndTracksAndPatchEventsMergeInOrder) {
    // At 44100 Hz a tick is 45.9375 samples: tick 1 is clock 46, tick 8 (367.5) is 368.
    const std::string file = midiFileOfTracks({{{1, {0xB0, 74, 1}}, {8, {0x90, 60, 100}}}, {{8, {0x90, 64, 100}}}});
    // The same builder as before, but read at 44.1 kHz, where a tick is no longer a whole number
    // of samples.
    const host::MidiFileEvents read =
        host::parseMidiFile(reinterpret_cast<const uint8_t*>(file.data()), file.size(), 44100.0, "t.mid");
    ASSERT_EQ(read.events.size(), 3u);
    EXPECT_EQ(read.events[0].clock, 46);
    EXPECT_EQ(read.events[1].clock, 368);
    EXPECT_EQ(read.events[1].bytes[1], 60); // track 1 before track 2 at one tick
    EXPECT_EQ(read.events[2].clock, 368);
    EXPECT_EQ(read.events[2].bytes[1], 64);
    TempFolder temp;
    temp.write("t.mid", file);
    // The patch brings a note of its own at clock 368, the clock at which both tracks have one.
    // Three voices leave room for all three notes, so no voice is stolen.
    temp.write("p.json", R"({"sample_rate": 44100, "block_size": 64, "length": 1000,
        "modules": [{"id": "v", "plugin": "x_mix"}], "outputs": ["v:Out"],
        "midi": {"voices": {"count": 3, "modules": ["v"]}, "note": "v:Signal_A", "events": [[368, [144, 67, 100]]]}})");
    const CommandResult r = runVxhost("render '" + temp.file("p.json") + "' --midi '" + temp.file("t.mid") + "' -o '" +
                                      temp.file("o.wav") + "' --trace '" + temp.file("t.jsonl") + "'");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::vector<std::string> midi;
    for (const std::string& line : traceLines(temp.file("t.jsonl"), true))
        if (line.find("\"event\":\"midi\"") != std::string::npos) midi.push_back(line);
    // The controller from the file comes first because its clock is earlier; the patch's note goes
    // before the file's notes only where they share clock 368.
    EXPECT_EQ(midi, (std::vector<std::string>{R"({"clock":46,"event":"midi","bytes":[176,74,1]})",
                                              R"({"clock":368,"event":"midi","bytes":[144,67,100]})",
                                              R"({"clock":368,"event":"midi","bytes":[144,60,100]})",
                                              R"({"clock":368,"event":"midi","bytes":[144,64,100]})"}));
}

// The largest MIDI file vxhost reads (64 MiB: 22 M messages of three bytes, running status) costs less than 20
// bytes a message at its peak, the file's own bytes included: the messages are kept at 16 bytes each (a 64-bit
// clock) and never copied on the way to the render.
TEST(Midi, TheLargestFileCostsUnderTwentyBytesAMessage) {
#ifdef VX_TEST_SANITIZED
    GTEST_SKIP() << "the sanitizers' own memory would be counted";
#endif
    TempFolder temp;
    // (67108864 - 100) / 3 = 22369588 messages. The 100 bytes held back leave room for the
    // headers, the first status byte and the end of the track, so the finished file stays just
    // under 64 MiB.
    const std::size_t messages = ((64u << 20) - 100) / 3;
    // The first message carries the status byte 0x90. Those after it leave it out, which makes
    // them three bytes each: the delta, the note and the velocity.
    std::string track = std::string("\x00\x90\x3c\x64", 4);
    track.reserve(3 * messages + 8);
    // Odd messages come one tick later with velocity 0, a note-off; even ones follow at the same
    // tick with velocity 0x64. So one note is switched on and off over and over, and the file's
    // time moves on one tick in two messages.
    for (std::size_t i = 1; i < messages; ++i) track += {static_cast<char>(i & 1), 0x3c, static_cast<char>(i & 1 ? 0 : 0x64)};
    track += std::string("\x00\xff\x2f\x00", 4);
    auto be = [](uint32_t value, int count) {
        std::string out;
        for (int i = count - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
        return out;
    };
    temp.write("big.mid", "MThd" + be(6, 4) + be(0, 2) + be(1, 2) + be(480, 2) + "MTrk" +
                              be(static_cast<uint32_t>(track.size()), 4) + track);
    // Swapping with an empty string gives the 64 MiB back, which clear() need not do.
    std::string().swap(track);
    // Spawned (no copy of this process's memory to count): the peak is vxhost's own.
    const std::string patch = std::string(VX_TEST_SOURCE_DIR) + "/examples/voice.json", midi = temp.file("big.mid"),
                      wav = temp.file("big.wav");
    // The length of 1000 samples keeps the render itself tiny, so the peak comes from reading and
    // keeping the messages. The array holds pointers into the strings above, which must live until
    // the process has been started, and it must end in a null pointer.
    const char* arguments[] = {VX_TEST_VXHOST, "render", patch.c_str(), "--midi", midi.c_str(), "--length", "1000",
                               "-o", wav.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's standard output to /dev/null; its error output still reaches the test log.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    // posix_spawn returns the error number itself, so 0 is success. The path is used as it is,
    // without a search through PATH.
    ASSERT_EQ(posix_spawn(&child, VX_TEST_VXHOST, &actions, nullptr, const_cast<char* const*>(arguments), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    // wait4 reports the resources of this one child. getrusage for all children would give the
    // largest peak of those waited for so far, which could be that of another test's vxhost.
    ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
    // Checked before the memory, because a vxhost that gave up early would have a small peak and
    // pass.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "vxhost render failed";
    // ru_maxrss is in KiB on Linux, hence the 1024. The limit is about 427 MiB: 3 bytes of file
    // and 16 of stored message make 19 a message, which leaves roughly one byte a message, some 21
    // MiB, for the rest of the process.
    EXPECT_LT(static_cast<double>(usage.ru_maxrss) * 1024.0, 20.0 * static_cast<double>(messages))
        << "peak " << usage.ru_maxrss / 1024 << " MiB for " << messages << " messages";
}

// vxhost play and VX Voice stamp a period's messages alike (PeriodFifo::stamp): whatever the periods, every message
// acts the same frames after the frame it came with (more only once more frames wait ahead than ever before), and
// never before the scheduler's clock, where it would be moved to the next block's start by however many frames
// happened to wait.
TEST(Midi, MessagesOfAnyPeriodActTheSameFramesAfterTheirOwn) {
    const struct {
        std::vector<int32_t> periods; // repeated
        // The engine renders in blocks of 64, so the frames left waiting depend on the period.
        // With periods of 48, the frames handed out reach 48, 96, 144 and 192 while the engine
        // stands at 64, 128, 192 and 192, which leaves 16, 32, 48 and 0 waiting: the most is 48.
        // Periods of 100 leave 60 after the ninth, and whole blocks leave none.
        int32_t latency;              // at the end
    } cases[] = {{{64}, 0}, {{128, 64}, 0}, {{32}, 32}, {{48}, 48}, {{100}, 60}};
    for (const auto& c : cases) {
        // A new engine and fifo for each case, since both carry their clock and the highest
        // latency so far along. The length of 100000 is far more than 20 periods use, so the patch
        // does not run out.
        host::Engine engine(host::parsePatch(R"({"sample_rate": 48000, "block_size": 64, "length": 100000,
            "modules": [{"id": "osc", "plugin": "audio_osc_a"}], "outputs": ["osc:Wave.Out"]})", "test.json", "."),
                            host::ModuleLocator({VX_TEST_MODULE_DIR}));
        host::PeriodFifo fifo(engine, 256);
        int64_t played = 0; // the clock of the next frame handed out
        int32_t latency = 0;
        // Twenty periods are enough for the longest pattern here: periods of 100 line up with the
        // blocks of 64 again after 16.
        for (int p = 0; p < 20; ++p) {
            const int32_t n = c.periods[static_cast<std::size_t>(p) % c.periods.size()];
            // One message on the first frame of the period and one on the last. Before stamping, a
            // clock counts from the start of its period.
            std::vector<host::MidiEvent> events(2);
            events[1].clock = n - 1;
            // Stamping comes before fill(), which may render further blocks and move the engine's
            // clock on. It rewrites the clocks in place, from the period's own count to the
            // engine's: in the second period of 48, frame 0 is played at 48, 16 frames wait, and
            // the message is stamped 64.
            fifo.stamp(events);
            // The latency may grow but not shrink, since a smaller one would bring later messages
            // closer to their frames than earlier ones.
            EXPECT_GE(fifo.latency(), latency) << "period " << p;
            latency = fifo.latency();
            EXPECT_EQ(events[0].clock, played + latency) << "period " << p;
            EXPECT_EQ(events[1].clock, played + n - 1 + latency) << "period " << p;
            // Has to be looked at before fill(), while the engine still stands where it stood when
            // the messages were stamped.
            EXPECT_GE(events[0].clock, engine.clock()) << "period " << p;
            // fill() gets the stamped messages along with the number of frames wanted, and
            // consume() then takes the same number away. The count of played frames must go up by
            // that number too, or the clocks expected in the next period would be off.
            fifo.fill(n, events);
            fifo.consume(n);
            played += n;
        }
        // After all periods the latency must be exactly the most frames that ever waited: a larger
        // value would delay the messages for nothing.
        EXPECT_EQ(latency, c.latency) << "periods of " << c.periods.front();
    }
}

} // namespace
} // namespace vx::test
