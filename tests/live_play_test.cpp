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
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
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
    // Sends [0x90, 200, 100] (a data byte of 0x80 or more) at the start of the next period, then note 60.
    void sendMalformed() { malformed_.store(true); }
    int32_t period() const { return static_cast<int32_t>(jack_get_buffer_size(client_)); }

private:
    static int process(jack_nframes_t frames, void* self) {
        auto* s = static_cast<NoteSender*>(self);
        void* buffer = jack_port_get_buffer(s->port_, frames);
        jack_midi_clear_buffer(buffer);
        auto* tone = static_cast<float*>(jack_port_get_buffer(s->tone_, frames));
        for (jack_nframes_t i = 0; i < frames; ++i, ++s->toneFrame_)
            tone[i] = static_cast<float>(0.25 * std::sin(2.0 * 3.141592653589793 * 440.0 * static_cast<double>(s->toneFrame_) / s->rate_));
        if (s->malformed_.exchange(false)) {
            const uint8_t stray[3] = {0x90, 200, 100}, note[3] = {0x90, 60, 100};
            jack_midi_event_write(buffer, 0, stray, 3);
            jack_midi_event_write(buffer, 1, note, 3);
        }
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
    std::atomic<bool> sending_{false}, startWhenConnected_{false}, malformed_{false};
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

// Waits until `path` holds more than `bytes` (a take under way) or `done` is set; false when it never did.
bool waitForBytes(const std::string& path, std::uintmax_t bytes, const std::atomic<bool>& done) {
    for (int tries = 0; tries < 3000 && !done.load(); ++tries) {
        std::error_code error;
        if (std::filesystem::file_size(path, error) > bytes && !error) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The frame count of "... keeps the first N frames" in vxhost's line, or -1.
long keptFrames(const std::string& output) {
    const auto at = output.find("keeps the first ");
    return at == std::string::npos ? -1 : std::strtol(output.c_str() + at + 16, nullptr, 10);
}

// A take and its trace end at one clock: the WAV is whole to `frames` (header and size agree), and every trace
// line is whole and before that clock.
void expectTakeEndsAt(const TempFolder& temp, long frames) {
    const auto take = readWavChannels(temp.file("take.wav"));
    ASSERT_EQ(take.size(), 2u);
    EXPECT_EQ(static_cast<long>(take[0].size()), frames);
    EXPECT_EQ(std::filesystem::file_size(temp.file("take.wav")), 104u + 8u * static_cast<std::uintmax_t>(frames));
    std::ifstream trace(temp.file("take.jsonl"));
    long lines = 0;
    for (std::string line; std::getline(trace, line); ++lines) {
        const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(event.is_discarded()) << "a part of a line: " << line;
        EXPECT_LT(event["clock"].get<long>(), frames) << line;
    }
    EXPECT_GT(lines, 0);
}

// A private JACK server of this test's own, so that it can be killed without taking the suite's with it.
class OwnServer {
public:
    OwnServer() : name_("vx-own-" + std::to_string(::getpid())) {
        if (std::system("command -v jackd >/dev/null 2>&1") != 0) return;
        jack_set_error_function([](const char*) {});
        jack_set_info_function([](const char*) {});
        pid_ = ::fork();
        if (pid_ == 0) {
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, 1);
            ::dup2(quiet, 2);
            ::execlp("jackd", "jackd", "--no-realtime", "-n", name_.c_str(), "-d", "dummy", "-r", "48000", "-p", "256",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int tries = 0; tries < 100 && !up_; ++tries) { // up once a client can open on it
            jack_client_t* probe = jack_client_open("vx-own-probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                                     nullptr, name_.c_str());
            up_ = probe != nullptr;
            if (probe) jack_client_close(probe);
            else std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~OwnServer() { kill(); }
    bool up() const { return up_; }
    const std::string& name() const { return name_; }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    std::string name_;
    pid_t pid_ = -1;
    bool up_ = false;
};

// Whatever ends a play before its time, the take is a valid WAV to its last whole frame and the trace ends at the
// same clock; vxhost says so and exits 5. The server going away, a full disk (a file size limit here: writes fail
// the same way), a kill (the file is whole to the last write).
TEST(LivePlay, APlayCutShortKeepsTheTakeAndTheTraceToOneClock) {
    const std::string voice = std::string(VX_TEST_SOURCE_DIR) + "/examples/voice.json";
    const std::string take = " --record '{d}/take.wav' --trace '{d}/take.jsonl' --name vx-cut-" + std::to_string(::getpid());
    auto in = [](const TempFolder& temp, std::string text) {
        for (std::size_t at; (at = text.find("{d}")) != std::string::npos;) text.replace(at, 3, temp.path().string());
        return text;
    };
    {
        OwnServer server;
        if (!server.up()) GTEST_SKIP() << "jackd cannot be started here";
        TempFolder temp;
        std::atomic<bool> done{false};
        CommandResult played{};
        std::thread player([&] {
            played = runCommand("JACK_DEFAULT_SERVER=" + server.name() + " " + VX_TEST_VXHOST + " play '" + voice +
                                "' --seconds 60" + in(temp, take));
            done.store(true);
        });
        const bool playing = waitForBytes(temp.file("take.wav"), 104 + 48000, done); // an eighth of a second
        server.kill();
        player.join();
        EXPECT_EQ(played.exitCode, 5) << played.output;
        EXPECT_NE(played.output.find("the JACK server went away after "), std::string::npos) << played.output;
        ASSERT_TRUE(playing) << "the take never grew under its own name";
        EXPECT_EQ(std::count(played.output.begin(), played.output.end(), '\n'), 1) << played.output;
        expectTakeEndsAt(temp, keptFrames(played.output));
    }
    NoteSender sender;
    if (!sender.ready()) GTEST_SKIP() << "no JACK server (make test starts one with tools/with-jackd.sh)";
    {
        TempFolder temp;
        const CommandResult full = runCommand("ulimit -f 200; " + std::string(VX_TEST_VXHOST) + " play '" + voice +
                                              "' --seconds 60" + in(temp, take));
        EXPECT_EQ(full.exitCode, 5) << full.output;
        EXPECT_NE(full.output.find("take.wav: cannot write: File too large; "), std::string::npos) << full.output;
        EXPECT_GT(keptFrames(full.output), 0) << full.output;
        expectTakeEndsAt(temp, keptFrames(full.output));
    }
    {
        TempFolder temp;
        std::atomic<bool> done{false};
        std::thread player([&] {
            (void)runCommand(std::string(VX_TEST_VXHOST) + " play '" + voice + "' --seconds 60" + in(temp, take) +
                             " & echo $! > '" + temp.file("pid") + "'; wait");
            done.store(true);
        });
        const bool playing = waitForBytes(temp.file("take.wav"), 104 + 48000, done);
        std::ifstream pid(temp.file("pid"));
        long id = 0;
        pid >> id;
        if (id > 0) ::kill(static_cast<pid_t>(id), SIGKILL);
        player.join();
        ASSERT_TRUE(playing);
        const auto kept = readWavChannels(temp.file("take.wav"));
        ASSERT_EQ(kept.size(), 2u);
        EXPECT_GT(kept[0].size(), 1000u) << "a kill left no take";
    }
}

// A take goes to standard output or /dev/null as -o's samples do (the summary then on standard error).
TEST(LivePlay, TakesGoToStreams) {
    NoteSender sender;
    if (!sender.ready()) GTEST_SKIP() << "no JACK server (make test starts one with tools/with-jackd.sh)";
    TempFolder temp;
    const std::string voice = std::string(VX_TEST_SOURCE_DIR) + "/examples/voice.json";
    const CommandResult null = runVxhost("play '" + voice + "' --seconds 0.2 --record /dev/null");
    EXPECT_EQ(null.exitCode, 0) << null.output;
    const CommandResult piped = runCommand("{ " + std::string(VX_TEST_VXHOST) + " play '" + voice + "' --seconds 0.2 --record - > '" +
                                           temp.file("stdout.wav") + "'; }");
    EXPECT_EQ(piped.exitCode, 0) << piped.output;
    EXPECT_NE(piped.output.find("played "), std::string::npos) << "the summary belongs on standard error: " << piped.output;
    const auto streamed = readWavChannels(temp.file("stdout.wav"));
    ASSERT_EQ(streamed.size(), 2u);
    EXPECT_GE(streamed[0].size(), 9600u);
}

// A MIDI message with a data byte of 0x80 or more is dropped and counted, not played masked.
TEST(LivePlay, MalformedMessagesAreDroppedAndCounted) {
    NoteSender sender;
    if (!sender.ready()) GTEST_SKIP() << "no JACK server (make test starts one with tools/with-jackd.sh)";
    TempFolder temp;
    const std::string voice = std::string(VX_TEST_SOURCE_DIR) + "/examples/voice.json";
    const std::string client = "vx-stray-" + std::to_string(::getpid());
    std::atomic<bool> done{false};
    CommandResult played{};
    std::thread player([&] {
        played = runVxhost("play '" + voice + "' --seconds 1 --name " + client + " --record '" + temp.file("take.wav") +
                           "' --trace '" + temp.file("take.jsonl") + "'");
        done.store(true);
    });
    bool connected = false;
    for (int tries = 0; tries < 300 && !connected && !done.load(); ++tries) {
        connected = jack_connect(sender.client(), sender.portName(), (client + ":midi_in").c_str()) == 0;
        if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool playing = waitForBytes(temp.file("take.wav"), 104, done); // connected and running
    sender.sendMalformed();
    player.join();
    ASSERT_TRUE(connected && playing) << played.output;
    EXPECT_EQ(played.exitCode, 0) << played.output;
    EXPECT_NE(played.output.find("; 1 malformed MIDI messages dropped"), std::string::npos) << played.output;
    std::ifstream trace(temp.file("take.jsonl"));
    std::vector<nlohmann::json> messages;
    for (std::string line; std::getline(trace, line);)
        if (const auto event = nlohmann::json::parse(line); event["event"] == "midi") messages.push_back(event["bytes"]);
    EXPECT_EQ(messages, std::vector<nlohmann::json>{nlohmann::json({0x90, 60, 100})});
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
