// vxhost play on a JACK server (make test starts a private one on the dummy driver): a client of ours sends notes
// at known frames; what vxhost recorded equals vxhost render of the same messages at the clocks its trace logged.
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace vx::test {
namespace {

// A JACK client with one MIDI output that plays a note every quarter of a second, 0.2 s long, rising by a fifth,
// an audio output that plays a 440 Hz sine from the start, and an audio input whose peak it keeps.
class NoteSender {
public:
    NoteSender() {
        jack_set_error_function([](const char*) {});
        jack_set_info_function([](const char*) {});
        for (int tries = 0; tries < 50 && !client_; ++tries) { // the server may still be starting
            client_ = jack_client_open("vx-note-sender", JackNoStartServer, nullptr);
            if (!client_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!client_) return;
        port_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        listen_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        tone_ = jack_port_register(client_, "tone", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        rate_ = jack_get_sample_rate(client_);
        jack_set_process_callback(client_, &NoteSender::process, this);
        jack_activate(client_);
    }
    ~NoteSender() {
        if (client_) jack_client_close(client_);
    }
    bool ready() const { return client_ && port_; }
    jack_client_t* client() { return client_; }
    const char* portName() const { return jack_port_name(port_); }
    const char* listenName() const { return jack_port_name(listen_); }
    const char* toneName() const { return jack_port_name(tone_); }
    float loudest() const { return loudest_.load(); } // on the audio input, since start()
    void resetLoudest() { loudest_.store(0.0f); }
    void start() { sending_.store(true); }
    void startWhenConnected() { startWhenConnected_.store(true); } // for a host that connects to us
    int sent() const { return sent_.load(); }
    int32_t period() const { return static_cast<int32_t>(jack_get_buffer_size(client_)); }

private:
    static int process(jack_nframes_t frames, void* self) {
        auto* s = static_cast<NoteSender*>(self);
        void* buffer = jack_port_get_buffer(s->port_, frames);
        jack_midi_clear_buffer(buffer);
        auto* tone = static_cast<float*>(jack_port_get_buffer(s->tone_, frames));
        for (jack_nframes_t i = 0; i < frames; ++i, ++s->toneFrame_)
            tone[i] = static_cast<float>(0.25 * std::sin(2.0 * 3.141592653589793 * 440.0 * static_cast<double>(s->toneFrame_) / s->rate_));
        if (!s->sending_.load() && s->startWhenConnected_.load() && jack_port_connected(s->port_) > 0) s->sending_.store(true);
        if (!s->sending_.load()) return 0;
        const auto* heard = static_cast<const float*>(jack_port_get_buffer(s->listen_, frames));
        for (jack_nframes_t i = 0; i < frames; ++i)
            if (std::fabs(heard[i]) > s->loudest_.load()) s->loudest_.store(std::fabs(heard[i]));
        const auto quarter = static_cast<int64_t>(s->rate_ / 4), length = static_cast<int64_t>(s->rate_ / 5);
        for (jack_nframes_t i = 0; i < frames; ++i, ++s->frame_) {
            const int64_t k = s->frame_ / quarter, within = s->frame_ % quarter;
            if (k >= 8 || (within != 0 && within != length)) continue;
            const uint8_t note = static_cast<uint8_t>(48 + 7 * (k % 4));
            const uint8_t message[3] = {static_cast<uint8_t>(within == 0 ? 0x90 : 0x80), note,
                                        static_cast<uint8_t>(within == 0 ? 100 : 0)};
            jack_midi_event_write(buffer, i, message, 3);
            if (within == 0) s->sent_.fetch_add(1);
        }
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    jack_port_t* listen_ = nullptr;
    jack_port_t* tone_ = nullptr;
    std::atomic<float> loudest_{0.0f};
    double rate_ = 48000.0;
    std::atomic<bool> sending_{false}, startWhenConnected_{false};
    std::atomic<int> sent_{0};
    int64_t frame_ = 0;
    int64_t toneFrame_ = 0;
};

TEST(LivePlay, WhatWasPlayedEqualsTheOfflineRenderOfTheLoggedMessages) {
    NoteSender sender;
    if (!sender.ready()) GTEST_SKIP() << "no JACK server (make test starts one with tools/with-jackd.sh)";
    TempFolder temp;
    const std::string voice = std::string(VX_TEST_SOURCE_DIR) + "/examples/voice.json";
    const std::string client = "vx-live-" + std::to_string(::getpid());
    std::atomic<bool> done{false};
    CommandResult played{};
    std::thread player([&] {
        played = runVxhost("play '" + voice + "' --seconds 3 --name " + client + " --record '" + temp.file("live.wav") +
                           "' --trace '" + temp.file("live.jsonl") + "'");
        done.store(true);
    });
    const std::string target = client + ":midi_in";
    bool connected = false;
    for (int tries = 0; tries < 100 && !connected && !done.load(); ++tries) {
        connected = jack_connect(sender.client(), sender.portName(), target.c_str()) == 0;
        if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // vxhost registers its ports just before it activates: give it a moment, so the first notes are heard.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sender.start();
    player.join();
    ASSERT_TRUE(connected) << played.output;
    ASSERT_EQ(played.exitCode, 0) << played.output;
    EXPECT_GE(sender.sent(), 8);
#ifndef VX_TEST_SANITIZED
    EXPECT_NE(played.output.find(" 0 allocations in the callback"), std::string::npos) << played.output;
#endif

    // The messages vxhost logged, at its clocks, written into the patch's MIDI section.
    std::ifstream in(voice);
    nlohmann::json patch = nlohmann::json::parse(in);
    nlohmann::json events = nlohmann::json::array();
    std::ifstream trace(temp.file("live.jsonl"));
    for (std::string line; std::getline(trace, line);) {
        const nlohmann::json event = nlohmann::json::parse(line);
        if (event["event"] == "midi") events.push_back({event["clock"], event["bytes"]});
    }
    // Eight notes on and off were sent; on a loaded machine the last may come after vxhost stopped. Whatever was
    // logged must be what was played.
    ASSERT_GE(events.size(), 8u) << "notes sent, but hardly any logged";
    patch["midi"]["events"] = events;
    temp.write("replay.json", patch.dump());
    const auto live = readWavChannels(temp.file("live.wav"));
    ASSERT_EQ(live.size(), 2u);
    const CommandResult offline = runVxhost("render '" + temp.file("replay.json") + "' --modules '" VX_TEST_MODULE_DIR "' --rate 48000 --block " +
                                            std::to_string(sender.period()) + " --length " + std::to_string(live[0].size()) +
                                            " -o '" + temp.file("offline.wav") + "'");
    ASSERT_EQ(offline.exitCode, 0) << offline.output;
    const auto rendered = readWavChannels(temp.file("offline.wav"));
    ASSERT_EQ(rendered.size(), 2u);
    EXPECT_TRUE(rendered == live) << "the live recording differs from the offline render";
    EXPECT_GT(*std::max_element(live[0].begin(), live[0].end()), 0.05f);
}

// The example voice patch (eight voices of oscillator -> filter -> panner), to play with events of a test's own.
nlohmann::json voicePatch() {
    std::ifstream in(std::string(VX_TEST_SOURCE_DIR) + "/examples/voice.json");
    return nlohmann::json::parse(in);
}

// vxhost render of `patch` at 48 kHz in blocks of `period`, `frames` long (`environment` before the command): what
// vxhost play must have recorded of it.
std::vector<std::vector<float>> renderedAsPlayed(const TempFolder& temp, const std::string& patch, int32_t period,
                                                 std::size_t frames, const std::string& environment = "") {
    const CommandResult offline = runCommand(environment + VX_TEST_VXHOST " render '" + patch + "' --modules '" VX_TEST_MODULE_DIR
                                             "' --rate 48000 --block " + std::to_string(period) + " --length " +
                                             std::to_string(frames) + " -o '" + temp.file("offline.wav") + "'");
    EXPECT_EQ(offline.exitCode, 0) << offline.output;
    return readWavChannels(temp.file("offline.wav"));
}

// A live session plays on past the modules' clock wrap (2^31 samples, 12 h 25 min at 48 kHz): started just before
// it (the test hook), a note whose release crosses it is recorded as vxhost render gives it at the same clocks.
TEST(LivePlay, ASessionPlaysOnAcrossClockTwoToTheThirtyFirst) {
    NoteSender sender;
    if (!sender.ready()) GTEST_SKIP() << "no JACK server (make test starts one with tools/with-jackd.sh)";
    TempFolder temp;
    nlohmann::json patch = voicePatch();
    patch["midi"]["events"] = nlohmann::json::parse(R"([[100, [144, 60, 100]], [9000, [144, 67, 100]],
                                                        [12000, [128, 60, 0]], [14000, [128, 67, 0]]])");
    temp.write("wrap.json", patch.dump());
    const std::string start = "VX_TEST_START_CLOCK=" + std::to_string((int64_t{1} << 31) - 20000) + " ";
    const CommandResult played = runCommand(start + VX_TEST_VXHOST " play '" + temp.file("wrap.json") + "' --seconds 1 --record '" +
                                            temp.file("live.wav") + "' --trace '" + temp.file("live.jsonl") + "'");
    ASSERT_EQ(played.exitCode, 0) << played.output;
    const auto live = readWavChannels(temp.file("live.wav"));
    ASSERT_EQ(live.size(), 2u);
    ASSERT_GT(live[0].size(), 40000u);
    EXPECT_TRUE(renderedAsPlayed(temp, temp.file("wrap.json"), sender.period(), live[0].size(), start) == live)
        << "the live recording differs from the offline render";
    // Sound after the wrap: the releases end there.
    EXPECT_GT(*std::max_element(live[0].begin() + 20000, live[0].begin() + 26000), 0.01f);
    std::ifstream trace(temp.file("live.jsonl"));
    const std::string lines((std::istreambuf_iterator<char>(trace)), std::istreambuf_iterator<char>());
    EXPECT_NE(lines.find(R"({"clock":)" + std::to_string((int64_t{1} << 31) - 20000 + 14000) + R"(,"event":"note_off","voice":2})"),
              std::string::npos);
}

// A flood of messages in one period (400 notes on and off, 600 controller moves within 4096 frames), at periods of
// 256 and 4096: the callback allocates nothing, nothing is lost, and the recording is the offline render.
TEST(LivePlay, AFloodOfMessagesAllocatesNothingAndLosesNothing) {
    NoteSender sender;
    if (!sender.ready()) GTEST_SKIP() << "no JACK server (make test starts one with tools/with-jackd.sh)";
    TempFolder temp;
    nlohmann::json patch = voicePatch();
    nlohmann::json events = nlohmann::json::array();
    for (int k = 0; k < 1000; ++k) {
        const int clock = 8192 + 4 * k; // inside one period of 4096 and sixteen of 256
        if (k % 5 < 3)
            events.push_back({clock, {k % 5 == 2 ? 0x80 : 0x90, 48 + k % 24, 100}});
        else
            events.push_back({clock, {0xB0, 74, k % 128}});
    }
    events.push_back({20000, {0xB0, 123, 0}}); // all notes off
    patch["midi"]["events"] = events;
    temp.write("flood.json", patch.dump());
    const jack_nframes_t usual = jack_get_buffer_size(sender.client());
    for (const jack_nframes_t period : {256u, 4096u}) {
        SCOPED_TRACE("period " + std::to_string(period));
        ASSERT_EQ(jack_set_buffer_size(sender.client(), period), 0);
        const CommandResult played = runVxhost("play '" + temp.file("flood.json") + "' --seconds 1 --record '" +
                                               temp.file("live.wav") + "'");
        ASSERT_EQ(played.exitCode, 0) << played.output;
        ASSERT_NE(played.output.find(" periods of " + std::to_string(period) + " frames"), std::string::npos) << played.output;
#ifndef VX_TEST_SANITIZED
        EXPECT_NE(played.output.find(" 0 allocations in the callback"), std::string::npos) << played.output;
#endif
        EXPECT_EQ(played.output.find("lost"), std::string::npos) << played.output;
        const auto live = readWavChannels(temp.file("live.wav"));
        ASSERT_EQ(live.size(), 2u);
        EXPECT_TRUE(renderedAsPlayed(temp, temp.file("flood.json"), static_cast<int32_t>(period), live[0].size()) == live)
            << "the live recording differs from the offline render";
    }
    jack_set_buffer_size(sender.client(), usual);
}

TEST(LivePlay, WithoutAServerItSaysHowToStartOne) {
    const std::string command = "JACK_DEFAULT_SERVER=vx-no-such-server " + std::string(VX_TEST_VXHOST) + " play '" +
                                VX_TEST_SOURCE_DIR + "/examples/voice.json' --seconds 1 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char chunk[512];
    while (pipe && std::fgets(chunk, sizeof chunk, pipe)) output += chunk;
    const int status = pipe ? pclose(pipe) : -1;
    EXPECT_EQ(WEXITSTATUS(status), 5) << output;
    EXPECT_NE(output.find("jackd -d dummy"), std::string::npos) << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
}

#ifdef VX_TEST_LV2_FOLDER
// jalv, a real LV2 host, running one plug-in of the bundle with its defaults while its standard input stays open
// (six seconds), under a client name of its own.
class Jalv {
public:
    explicit Jalv(const std::string& uri)
        : name_("vx-jalv-" + std::to_string(::getpid()) + "-" + std::to_string(++count_)),
          host_([this, uri] {
              const std::string command = "sleep 6 | LV2_PATH='" VX_TEST_LV2_FOLDER "' jalv -n " + name_ + " '" + uri +
                                          "' >/dev/null 2>&1";
              (void)std::system(command.c_str());
          }) {}
    ~Jalv() { host_.join(); }
    const std::string& name() const { return name_; }

private:
    static inline int count_ = 0;
    std::string name_;
    std::thread host_;
};

// The names of a JACK client's audio ports of one direction, in registration order (jalv's are the port symbols).
std::vector<std::string> audioPorts(jack_client_t* client, const std::string& owner, unsigned long direction) {
    std::vector<std::string> names;
    const char** ports = jack_get_ports(client, (owner + ":").c_str(), JACK_DEFAULT_AUDIO_TYPE, direction);
    for (const char** p = ports; p && *p; ++p) names.emplace_back(*p);
    jack_free(ports);
    return names;
}

// Connects two ports; true also when an earlier try already did (jalv registers its ports before it activates, so
// a first try may fail).
bool link(jack_client_t* client, const char* from, const char* to) {
    const int result = jack_connect(client, from, to);
    return result == 0 || result == EEXIST;
}

// Empty when jalv can load the bundle, else why not.
std::string whyJalvCannotRun() {
#ifdef VX_TEST_SANITIZED
    return "jalv cannot load a bundle built with the address sanitizer";
#endif
    return std::system("command -v jalv >/dev/null 2>&1") == 0 ? "" : "jalv is not installed";
}

// Each plug-in in jalv sounds as inserted: the generator by itself, the filter, panner and mixer with our tone on
// every audio input; none is left silent by its "Active" pin.
TEST(LivePlay, JalvPlaysEveryPluginWithItsDefaults) {
    if (const std::string why = whyJalvCannotRun(); !why.empty()) GTEST_SKIP() << why;
    NoteSender sender;
    if (!sender.ready()) GTEST_SKIP() << "no JACK server (make test starts one with tools/with-jackd.sh)";
    const std::pair<const char*, std::size_t> plugins[] = {{"urn:vx-modules:audio_osc_a", 0},
                                                           {"urn:vx-modules:svar_filter_cascade", 1},
                                                           {"urn:vx-modules:panner", 1},
                                                           {"urn:vx-modules:x_mix", 2}};
    for (const auto& [uri, audioInputs] : plugins) {
        SCOPED_TRACE(uri);
        Jalv jalv(uri);
        // jalv registers its ports one by one and activates after: connect once all are there and it takes them.
        std::vector<std::string> outputs;
        bool connected = false;
        for (int tries = 0; tries < 200 && !connected; ++tries) {
            outputs = audioPorts(sender.client(), jalv.name(), JackPortIsOutput);
            const std::vector<std::string> inputs = audioPorts(sender.client(), jalv.name(), JackPortIsInput);
            connected = !outputs.empty() && inputs.size() == audioInputs &&
                        link(sender.client(), outputs.front().c_str(), sender.listenName());
            for (const std::string& input : inputs) connected = connected && link(sender.client(), sender.toneName(), input.c_str());
            if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(connected) << "jalv's ports never appeared or could not be connected";
        sender.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_GT(sender.loudest(), 0.01f) << "silent as inserted";
        jack_disconnect(sender.client(), outputs.front().c_str(), sender.listenName());
        sender.resetLoudest();
    }
}

// The instrument of the LV2 bundle in jalv on the JACK server: notes from our client make sound.
TEST(LivePlay, JalvPlaysTheInstrumentFromMidiNotes) {
    if (const std::string why = whyJalvCannotRun(); !why.empty()) GTEST_SKIP() << why;
    NoteSender sender;
    if (!sender.ready()) GTEST_SKIP() << "no JACK server (make test starts one with tools/with-jackd.sh)";
    Jalv jalv("urn:vx-modules:voice");
    bool connected = false;
    for (int tries = 0; tries < 150 && !connected; ++tries) {
        connected = link(sender.client(), sender.portName(), (jalv.name() + ":midi_in").c_str()) &&
                    link(sender.client(), (jalv.name() + ":out_left").c_str(), sender.listenName());
        if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sender.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_TRUE(connected) << "jalv's ports never appeared";
    EXPECT_GT(sender.loudest(), 0.01f) << "the instrument stayed silent";
}

// The instrument on a MIDI bus of the DAW's headless session tool, on the JACK server: our client's notes reach
// its MIDI input and the bus meter shows sound.
TEST(LivePlay, TheDawPlaysTheInstrumentFromMidiNotes) {
    TempFolder temp;
    const std::string daw = dawSessionCommand(temp);
    if (daw.empty()) GTEST_SKIP() << "no ardour*-lua on PATH (Debian's package ardour), or a sanitized build";
    // The session tool now and then fails to bring its audio engine up on a server a client has just left (it
    // stops within a second and prints no level). That says nothing of the instrument: it gets a second go, with
    // a new sender and a new session, and the first go's output is shown if that fails too.
    std::string earlier;
    for (int attempt = 0; attempt < 2; ++attempt) {
        NoteSender sender;
        if (!sender.ready()) GTEST_SKIP() << "no JACK server (make test starts one with tools/with-jackd.sh)";
        sender.startWhenConnected();
        const std::string session = temp.file("session" + std::to_string(attempt));
        const CommandResult result = runCommand("LV2_PATH='" VX_TEST_LV2_FOLDER "' VX_ARDOUR_SESSION='" + session +
                                                "' VX_MIDI_SOURCE='" + sender.portName() + "' " + daw + " '" VX_TEST_SOURCE_DIR
                                                "/tests/fixtures/ardour_instrument.lua'");
        const auto at = result.output.find("level ");
        if (at == std::string::npos && attempt == 0) {
            earlier = result.output;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << result.output << "\n(first go:)\n" << earlier;
        EXPECT_GE(sender.sent(), 4) << result.output;
        const double peak = std::strtod(result.output.c_str() + at + 6, nullptr);
        EXPECT_GT(peak, -40.0) << "the instrument stayed silent (peak " << peak << " dBFS)";
        return;
    }
}
#endif

} // namespace
} // namespace vx::test
