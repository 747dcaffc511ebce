// Where the MIDI voices meet the scheduler's shortcuts: a voice's module asleep and woken at any clock, the first
// notification of a driven pin, the bend and the voices that are free, the stolen voice's fade, and the queues of
// driven changes. Each played patch is set beside the same patch written without a "midi" section.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "test_support.h"

namespace vx::test {
namespace {

std::string volts(double v) {
    std::ostringstream out;
    out.precision(17);
    out << v;
    return out.str();
}

double pitchOf(int note) { return (note - 9) / 12.0; }

// The sum over voices the host makes of a voice module's output: in float, in voice order.
std::vector<float> sumOfChannels(const std::vector<std::vector<float>>& channels) {
    std::vector<float> sum = channels.front();
    for (std::size_t c = 1; c < channels.size(); ++c)
        for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += channels[c][i];
    return sum;
}

// A voice module that has fallen asleep (static inputs, static output) is woken by a note at any clock: the block's
// first sample, one inside it, its last. Every voice's output must then be what the same values written as "at"
// entries give, whatever the block size and whichever voice the note takes.
TEST(VoiceSeams, ASleepingVoiceWokenAtAnyClockOfABlockComputesWithTheNewValue) {
    constexpr int kVoices = 3;
    struct Module {
        const char* what;
        const char* plugin;
        const char* pins;     // the voice module's fixed settings
        const char* midiKeys; // how the section drives it
        // The driven pins of a voice written out: its note `note` arrives at `clock` (no note: clock < 0).
        std::function<std::string(int32_t clock, int note)> written;
    };
    auto at = [](int32_t clock, const std::string& before, const std::string& after) {
        return "{\"at\": [[0, " + before + "]" + (clock >= 0 ? ", [" + std::to_string(clock) + ", " + after + "]" : "") + "]}";
    };
    const std::vector<Module> modules = {
        {"mixer (note pitch)", "x_mix", R"("Mix +/-5": -5)", R"("note": "v:Signal_A")",
         [&](int32_t clock, int note) { return "\"Signal_A\": " + at(clock, "0", volts(pitchOf(note))); }},
        {"filter (gate)", "svar_filter_cascade", R"x("Active": "ON", "Cutoff (0-10v coeff)": 10)x",
         R"("gate": {"pin": "v:Audio_in", "volts": 10})",
         [&](int32_t clock, int) { return "\"Audio_in\": " + at(clock, "0", "10"); }},
        {"oscillator (pitch and a setting)", "audio_osc_a", R"("Waveform A": "Saw")",
         R"("note": "v:Pitch", "on_note": {"v:Active": "ON"}, "on_silent": {"v:Active": "OFF"})",
         [&](int32_t clock, int note) {
             return "\"Pitch\": " + at(clock, "5", volts(pitchOf(note))) + ", \"Active\": " + at(clock, "\"OFF\"", "\"ON\"");
         }},
    };
    struct Blocks {
        int32_t size;
        std::vector<int32_t> wakes; // a block's first sample, one inside, its last
    };
    const std::vector<Blocks> blocks = {{1, {1024}}, {7, {1050, 1053, 1056}}, {16, {1024, 1031, 1039}},
                                        {256, {1024, 1124, 1279}}};
    constexpr int32_t kLength = 1600;
    constexpr int32_t kEarlier = 50; // the voices before the one woken take their notes here, and stay held
    std::vector<std::string> wrong; // the cases whose output differs, all of them
    for (const Module& module : modules) {
        for (const Blocks& b : blocks) {
            for (const int32_t wake : b.wakes) {
                for (const int voice : {1, 2, kVoices}) {
                    const std::string head = "{\"sample_rate\": 48000, \"block_size\": " + std::to_string(b.size) +
                                             ", \"length\": " + std::to_string(kLength) + ", \"modules\": [";
                    std::string events, writtenModules, writtenOutputs;
                    for (int v = 1; v <= kVoices; ++v) {
                        const int note = 60 + v;
                        const int32_t clock = v < voice ? kEarlier : v == voice ? wake : -1;
                        if (clock >= 0)
                            events += std::string(events.empty() ? "" : ", ") + "[" + std::to_string(clock) +
                                      ", [144, " + std::to_string(note) + ", 100]]";
                        writtenModules += std::string(v > 1 ? ", " : "") + "{\"id\": \"v" + std::to_string(v) +
                                          "\", \"plugin\": \"" + module.plugin + "\", \"pins\": {" + module.pins +
                                          ", " + module.written(clock, note) + "}}";
                        writtenOutputs += std::string(v > 1 ? ", " : "") + "\"v" + std::to_string(v) + ":Out\"";
                    }
                    const std::string played = head + "{\"id\": \"v\", \"plugin\": \"" + module.plugin +
                                               "\", \"pins\": {" + module.pins + "}}], \"outputs\": [\"v:" +
                                               (std::string(module.plugin) == "audio_osc_a" ? "Wave.Out" : "Out") +
                                               "\"], \"midi\": {\"voices\": {\"count\": 3, \"modules\": [\"v\"]}, " +
                                               module.midiKeys + ", \"events\": [" + events + "]}}";
                    std::string written = head + writtenModules + "], \"outputs\": [" + writtenOutputs + "]}";
                    if (std::string(module.plugin) == "audio_osc_a")
                        for (std::size_t p; (p = written.find(":Out\"")) != std::string::npos;)
                            written.replace(p, 5, ":Wave.Out\"");
                    const std::string where = std::string(module.what) + ", block " + std::to_string(b.size) +
                                              ", wake at " + std::to_string(wake) + ", voice " + std::to_string(voice);
                    const Rendered playedOut = renderInProcess(played);
                    const Rendered writtenOut = renderInProcess(written);
                    // The woken voice was asleep before its note: the case reaches the sleeping path.
                    const std::string sleep = "\"module\":\"v#" + std::to_string(voice) + "\",\"event\":\"sleep\"";
                    const std::size_t slept = playedOut.trace.find(sleep);
                    ASSERT_NE(slept, std::string::npos) << where;
                    ASSERT_LT(std::stol(playedOut.trace.substr(playedOut.trace.rfind("{\"clock\":", slept) + 9)), wake) << where;
                    const std::vector<float> expected = sumOfChannels(writtenOut.channels);
                    ASSERT_EQ(playedOut.channels.size(), 1u) << where;
                    if (playedOut.channels[0] != expected) wrong.push_back(where);
                }
            }
        }
    }
    EXPECT_EQ(wrong, std::vector<std::string>{});
}

// The trace's notify lines of the modules whose ids start with `prefix`, in order.
std::vector<std::string> notifyLines(const std::string& trace, const std::string& prefix = "") {
    std::vector<std::string> lines;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);)
        if (line.find("\"event\":\"notify\"") != std::string::npos &&
            line.find("\"module\":\"" + prefix) != std::string::npos)
            lines.push_back(line);
    return lines;
}

// A note-on at clock 0 is the driven pins' state from the start: one notification per pin at clock 0 (as an "at"
// list whose first entry is at clock 0 gives), the gate streaming from there when it has an attack.
TEST(VoiceSeams, ANoteOnAtClockZeroIsTheFirstNotificationOfEachDrivenPin) {
    const std::string note60 = volts(pitchOf(60));
    const std::string head = R"({"sample_rate": 48000, "block_size": 64, "length": 400, "modules": [)";
    const std::string played = head + R"({"id": "v", "plugin": "x_mix", "pins": {"Mix +/-5": -5}}],
        "outputs": ["v:Out"],
        "midi": {"voices": {"count": 1, "modules": ["v"]}, "note": "v:Signal_A",
                 "gate": {"pin": "v:Signal_B", "volts": 3}, "on_note": {"v:Mix Mode": "Peak1"},
                 "events": [[0, [144, 60, 100]]]}})";
    const std::string written = head + R"({"id": "v#1", "plugin": "x_mix", "pins": {"Mix +/-5": -5,
        "Signal_A": )" + note60 + R"(, "Signal_B": 3, "Mix Mode": "Peak1"}}], "outputs": ["v#1:Out"]})";
    const Rendered p = renderInProcess(played), w = renderInProcess(written);
    EXPECT_EQ(p.channels, w.channels);
    EXPECT_EQ(notifyLines(p.trace), notifyLines(w.trace));

    // With an attack the gate streams from clock 0: still one notification there, state 2.
    std::string withAttack = played;
    withAttack.replace(withAttack.find(R"("volts": 3})"), 11, R"("volts": 3, "attack_ms": 2})");
    std::vector<std::string> atZero;
    for (const std::string& line : notifyLines(renderInProcess(withAttack).trace))
        if (line.rfind("{\"clock\":0,", 0) == 0) atZero.push_back(line);
    EXPECT_EQ(atZero, (std::vector<std::string>{
                          R"({"clock":0,"module":"v#1","event":"notify","pin":"Signal_A","index":0,"state":0,"value":0.425000012})",
                          R"({"clock":0,"module":"v#1","event":"notify","pin":"Signal_B","index":1,"state":2,"value":0})",
                          R"({"clock":0,"module":"v#1","event":"notify","pin":"Mix +/-5","index":2,"state":0,"value":-0.5})",
                          R"({"clock":0,"module":"v#1","event":"notify","pin":"Mix Mode","index":4,"state":0,"value":2})",
                          R"({"clock":0,"module":"v#1","event":"notify","pin":"Active","index":5,"state":0,"value":1})"}));
}

// A bend moves the voices that sound, not a free one: its pitch pin holds its last note, and its next note glides
// from there.
TEST(VoiceSeams, ABendLeavesAFreeVoiceAtItsLastNoteAndItsNextNoteGlidesFromThere) {
    const Rendered out = renderInProcess(R"({"sample_rate": 48000, "block_size": 64, "length": 2000,
        "modules": [{"id": "v", "plugin": "x_mix", "pins": {"Mix +/-5": -5}}], "outputs": ["v:Out"],
        "midi": {"voices": {"count": 1, "modules": ["v"]}, "note": "v:Signal_A", "glide_ms": 10,
                 "events": [[100, [144, 60, 100]], [300, [128, 60, 0]], [500, [224, 0, 64]], [520, [224, 0, 127]],
                            [700, [224, 0, 64]], [900, [144, 64, 100]]]}})");
    std::vector<std::string> pitch;
    for (const std::string& line : notifyLines(out.trace, "v#1"))
        if (line.find("\"pin\":\"Signal_A\"") != std::string::npos) pitch.push_back(line);
    std::ostringstream from;
    from.precision(9);
    from << static_cast<float>(pitchOf(60) / 10.0);
    EXPECT_EQ(pitch, (std::vector<std::string>{
                         R"({"clock":0,"module":"v#1","event":"notify","pin":"Signal_A","index":0,"state":0,"value":0})",
                         R"({"clock":100,"module":"v#1","event":"notify","pin":"Signal_A","index":0,"state":1,"value":)" +
                             from.str() + "}",
                         R"({"clock":900,"module":"v#1","event":"notify","pin":"Signal_A","index":0,"state":2,"value":)" +
                             from.str() + "}",
                         R"({"clock":1380,"module":"v#1","event":"notify","pin":"Signal_A","index":0,"state":1,"value":0.458333343})"}));
}

// The trace with every clock moved back by `by`, without the shared-table requests (whether one fills a table
// depends on what the process opened before).
std::string traceMovedBack(const std::string& trace, int64_t by) {
    std::istringstream in(trace);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"event\":\"shared_table\"") != std::string::npos) continue;
        const std::size_t digits = line.find_first_of(',');
        if (line.rfind("{\"clock\":", 0) == 0 && digits != std::string::npos)
            line = "{\"clock\":" + std::to_string(std::stoll(line.substr(9, digits - 9)) - by) + line.substr(digits);
        out += line + "\n";
    }
    return out;
}

// The host's clock is 64-bit: a session that reaches the modules' clock wrap (2^31) plays on. Started a few blocks
// before it (the test hook), a glide, a controller line and a release that all cross 2^31 give the samples and
// the trace (clocks apart) of the same session started at 0.
TEST(VoiceSeams, ASessionCrossingClockTwoToTheThirtyFirstSoundsAsOneStartedAtZero) {
    const std::string voice = std::string(VX_TEST_SOURCE_DIR) + "/examples/voice.json";
    std::ifstream in(voice);
    std::string patch((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string events = R"("events": [[100, [144, 60, 100]], [400, [144, 64, 90]], [700, [176, 74, 127]],
                                             [760, [128, 60, 0]], [800, [128, 64, 0]], [900, [224, 0, 100]]],
                                  "glide_ms": 20,)";
    patch.replace(patch.find("\"voices\""), 0, events + "\n");
    constexpr int64_t kStart = (int64_t{1} << 31) - 3 * 256 - 100; // the wrap falls inside the releases
    host::RenderOverrides fromZero{48000.0, 256, 24000};
    host::RenderOverrides nearTheWrap = fromZero;
    nearTheWrap.startClock = kStart;
    const Rendered a = renderInProcess(patch, fromZero), b = renderInProcess(patch, nearTheWrap);
    ASSERT_EQ(a.channels.size(), 2u);
    EXPECT_EQ(a.channels, b.channels);
    EXPECT_GT(*std::max_element(b.channels[0].begin() + 1000, b.channels[0].begin() + 2000), 0.01f);
    EXPECT_EQ(traceMovedBack(a.trace, 0), traceMovedBack(b.trace, kStart));
    EXPECT_NE(b.trace.find("{\"clock\":" + std::to_string(kStart + 800) + ",\"event\":\"note_off\",\"voice\":2}"),
              std::string::npos);
}

// A flood of messages in one block: 399 note messages (the last a note-off) and 602 controller moves. Nothing is
// dropped, whatever the block size: the note ends, every controller move is heard, and blocks of 64 to 65536 give
// the same samples.
TEST(VoiceSeams, AFloodOfMessagesInOneBlockLosesNothingAtAnyBlockSize) {
    std::vector<std::pair<int32_t, std::string>> messages;
    // One voice: note 60, then 62 taking its voice, then off, on, off ... off (notes 62 and 60 in turn).
    for (int k = 0; k < 399; ++k)
        messages.emplace_back(1000 + 40 * k, std::string(k == 0 || k % 2 ? "144, " : "128, ") +
                                                 (k == 0 || (k + 1) / 2 % 2 == 0 ? "60" : "62") + ", 100");
    for (int k = 0; k < 602; ++k) messages.emplace_back(1010 + 25 * k, "176, 10, " + std::to_string(k * 37 % 128));
    std::stable_sort(messages.begin(), messages.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string events;
    for (const auto& [clock, bytes] : messages)
        events += (events.empty() ? "[" : ", [") + std::to_string(clock) + ", [" + bytes + "]]";
    const std::string patch = R"({"sample_rate": 48000, "block_size": 64, "length": 70000,
        "modules": [{"id": "osc", "plugin": "audio_osc_a", "pins": {"Waveform A": "Saw"}},
                    {"id": "pan", "plugin": "panner"}],
        "connections": [{"from": "osc:Wave.Out", "to": "pan:Audio_In"}], "outputs": ["pan:Left", "pan:Right"],
        "midi": {"voices": {"count": 1, "modules": ["osc", "pan"]}, "note": "osc:Pitch",
                 "gate": {"pin": "pan:Volume", "volts": 10},
                 "on_note": {"osc:Active": "ON"}, "on_silent": {"osc:Active": "OFF"},
                 "cc": [{"number": 10, "pin": "pan:Pan +/-5", "volts": [-5, 5], "smooth_ms": 0}],
                 "events": [)" + events + "]}}";
    std::vector<std::vector<float>> first;
    for (int32_t block : {64, 1024, 65536}) {
        const Rendered out = renderInProcess(patch, {std::nullopt, block, std::nullopt});
        ASSERT_EQ(out.channels.size(), 2u);
        // The last note-off (clock 16920) ends the sound.
        const auto& left = out.channels[0];
        EXPECT_EQ(std::find_if(left.begin() + 16920, left.end(), [](float v) { return v != 0.0f; }), left.end())
            << "block " << block << ": a note still sounds";
        // Every controller move reaches the pan pin.
        std::size_t moves = 0;
        for (std::size_t at = 0; (at = out.trace.find("\"pin\":\"Pan +/-5\",\"index\":2,\"state\":1", at)) != std::string::npos; ++at)
            ++moves;
        EXPECT_EQ(moves, 602u) << "block " << block;
        if (first.empty()) first = out.channels;
        EXPECT_EQ(out.channels, first) << "block " << block;
    }
}

// A stolen voice does not jump: its gate falls to 0 over "steal_ms" (default 3 ms: 144 samples at 48 kHz) at the old
// pitch, and the new note starts when the fade ends; the trace says what the steal ended and when the new note began.
// With "steal_ms": 0 the new note takes the voice at once.
TEST(VoiceSeams, AStolenVoiceFadesOutBeforeTheNewNoteStartsOnIt) {
    for (const char* steal : {"", R"("steal_ms": 0,)"}) {
        const bool fades = *steal == '\0';
        SCOPED_TRACE(fades ? "default fade" : "steal_ms 0");
        const Rendered out = renderInProcess(std::string(R"({"sample_rate": 48000, "block_size": 64, "length": 1400,
            "modules": [{"id": "v", "plugin": "x_mix", "pins": {"Mix +/-5": -5}}], "outputs": ["v:Out"],
            "midi": {"voices": {"count": 1, "modules": ["v"]}, "note": "v:Signal_B", )") + steal + R"(
                     "gate": {"pin": "v:Signal_A", "volts": 10},
                     "events": [[100, [144, 60, 100]], [1000, [144, 64, 100]]]}})");
        const std::vector<float>& gate = out.channels[0]; // the mixer passes Signal_A alone
        const int32_t starts = fades ? 1144 : 1000;
        EXPECT_EQ(gate[999], 1.0f);
        for (int32_t k = 0; fades && k < 144; ++k)
            ASSERT_EQ(gate[1000 + k], static_cast<float>((10.0 + (0.0 - 10.0) * k / 144) / 10.0)) << "sample " << 1000 + k;
        EXPECT_EQ(gate[starts], 1.0f);
        std::vector<std::string> voice, pitch;
        std::istringstream lines(out.trace);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("\"event\":\"note_") != std::string::npos) voice.push_back(line);
            if (line.find("\"pin\":\"Signal_B\"") != std::string::npos) pitch.push_back(line.substr(0, line.find(',')));
        }
        EXPECT_EQ(voice, (std::vector<std::string>{
                             R"({"clock":100,"event":"note_on","voice":1,"note":60,"velocity":100})",
                             R"({"clock":1000,"event":"note_off","voice":1,"note":60,"stolen":true})",
                             R"({"clock":)" + std::to_string(starts) + R"(,"event":"note_on","voice":1,"note":64,"velocity":100})"}));
        // The old note keeps its pitch to the end of the fade.
        EXPECT_EQ(pitch, (std::vector<std::string>{R"({"clock":0)", R"({"clock":100)", R"({"clock":)" + std::to_string(starts)}));
    }
}

} // namespace
} // namespace vx::test
