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
#include <iterator>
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

// Waits until `happened()` holds, looking every few milliseconds. Each wait ends when its event comes; the limit
// only bounds a program that hangs, and a false return names the event that did not come.
template <class Event>
bool waitFor(Event happened, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!happened()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

constexpr const char* kNoServer = "no JACK server (make test starts one with tools/with-jackd.sh)";

// A JACK client with one MIDI output that plays eight notes, one every quarter of a second, 0.2 s long, rising by
// a fifth, an audio output that plays a 440 Hz sine from the start, and an audio input whose peak it keeps. It
// counts its periods, so a test can wait for the server to have run some.
class NoteSender {
public:
    NoteSender() {
        jack_set_error_function([](const char*) {});
        jack_set_info_function([](const char*) {});
        // tools/with-jackd.sh starts the tests once its server answers.
        client_ = jack_client_open("vx-note-sender", JackNoStartServer, nullptr);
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
    bool finished() const { return finished_.load(); } // every note on and off written
    // Sends [0x90, 200, 100] (a data byte of 0x80 or more) at the start of the next period, then note 60.
    void sendMalformed() { malformed_.store(true); }
    int32_t period() const { return static_cast<int32_t>(jack_get_buffer_size(client_)); }
    // Waits until the server has run `count` more periods (so a change of connections has taken effect).
    bool waitPeriods(long count) {
        const long until = periods_.load() + count;
        return waitFor([&] { return periods_.load() >= until; });
    }

private:
    static int process(jack_nframes_t frames, void* self) {
        auto* s = static_cast<NoteSender*>(self);
        s->periods_.fetch_add(1);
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
            // A major chord on each step.
            for (const int interval : {0, 4, 7}) {
                const auto note = static_cast<uint8_t>(48 + 7 * (k % 4) + interval);
                const uint8_t message[3] = {static_cast<uint8_t>(within == 0 ? 0x90 : 0x80), note,
                                            static_cast<uint8_t>(within == 0 ? 100 : 0)};
                jack_midi_event_write(buffer, i, message, 3);
            }
            if (within == 0) s->sent_.fetch_add(1);
        }
        if (s->frame_ > 7 * quarter + length) s->finished_.store(true);
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    jack_port_t* listen_ = nullptr;
    jack_port_t* tone_ = nullptr;
    std::atomic<float> loudest_{0.0f};
    double rate_ = 48000.0;
    std::atomic<bool> sending_{false}, startWhenConnected_{false}, finished_{false}, malformed_{false};
    std::atomic<int> sent_{0};
    std::atomic<long> periods_{0};
    int64_t frame_ = 0;
    int64_t toneFrame_ = 0;
};

TEST(LivePlay, WhatWasPlayedEqualsTheOfflineRenderOfTheLoggedMessages) {
    NoteSender sender;
    if (!sender.ready()) GTEST_SKIP() << kNoServer;
    TempFolder temp;
    const std::string voice = std::string(VX_TEST_SOURCE_DIR) + "/examples/voice.json";
    const std::string client = "vx-live-" + std::to_string(::getpid());
    std::atomic<bool> done{false};
    CommandResult played{};
    // vxhost plays until the test stops it (SIGTERM, as Ctrl-C would); --seconds only bounds a hang.
    std::thread player([&] {
        played = runCommand("echo $$ > '" + temp.file("pid") + "'; exec " VX_TEST_VXHOST " play '" + voice +
                            "' --seconds 120 --name " + client + " --record '" + temp.file("live.wav") + "' --trace '" +
                            temp.file("live.jsonl") + "'");
        done.store(true);
    });
    const auto stopPlayer = [&] {
        std::ifstream pid(temp.file("pid"));
        long number = 0;
        if (pid >> number && number > 0 && !done.load()) ::kill(static_cast<pid_t>(number), SIGTERM);
        player.join();
    };
    // JACK connects only the ports of an active client: a connection to midi_in means vxhost is playing.
    const std::string target = client + ":midi_in";
    const bool connected =
        waitFor([&] { return done.load() || jack_connect(sender.client(), sender.portName(), target.c_str()) == 0; }) &&
        !done.load();
    if (!connected) {
        stopPlayer();
        FAIL() << "vxhost's midi_in never took a connection (not registered, or the client never activated):\n"
               << played.output;
    }
    // The sender starts in the first period that sees the connection; vxhost stops a few periods after the last
    // note off, so it has received everything.
    sender.startWhenConnected();
    const bool finished = waitFor([&] { return done.load() || sender.finished(); }) && sender.waitPeriods(8);
    const bool endedEarly = done.load();
    stopPlayer();
    ASSERT_FALSE(endedEarly) << "vxhost ended before the sender's last note off:\n" << played.output;
    ASSERT_TRUE(finished) << "the sender never finished its eight notes (" << sender.sent() << " sent)";
    ASSERT_EQ(played.exitCode, 0) << played.output;
    EXPECT_EQ(sender.sent(), 8);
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
    // Eight notes on and off were sent, all while vxhost played; a period the server skipped vxhost in (an xrun)
    // loses its messages, and whatever was logged must still be what was played.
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

// A private JACK server of this test's own, so that it can be killed without taking the suite's with it; with
// `realtime`, its threads at real-time priority (up() is false where the system does not allow it).
class OwnServer {
public:
    explicit OwnServer(bool realtime = false, int period = 256) : name_("vx-own-" + std::to_string(::getpid())) {
        const std::string frames = std::to_string(period);
        if (std::system("command -v jackd >/dev/null 2>&1") != 0) return;
        jack_set_error_function([](const char*) {});
        jack_set_info_function([](const char*) {});
        pid_ = ::fork();
        if (pid_ == 0) {
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, 1);
            ::dup2(quiet, 2);
            ::execlp("jackd", "jackd", realtime ? "-R" : "--no-realtime", "-n", name_.c_str(), "-d", "dummy", "-r", "48000",
                     "-p", frames.c_str(), static_cast<char*>(nullptr));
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

// 128 sounding voices on four threads at 64-frame periods, on a server of real-time threads: the workers at its
// priority, nothing allocated in the callback, a play without an xrun, and the take is, sample for sample, the
// offline render on one thread. On a loaded machine the dummy driver misses periods now and then with an empty patch
// on one thread too (its client woken late), so the test plays until one play of two seconds has none: the event it
// waits for. A machine too busy to give one in ten plays still tells whose the xruns were: a play whose every
// callback ended within its period lost periods to the server's late wake-ups, not to us. A callback of ours that
// overran every play (the patch's first block did, on one thread) fails either way.
TEST(LivePlay, VoicesOnFourThreadsPlayWithoutAnXrunWhatOneThreadRenders) {
    OwnServer server(true, 64);
    if (!server.up()) GTEST_SKIP() << "no JACK server with real-time threads (jackd -R) can run here";
    TempFolder temp;
    std::ifstream in(std::string(VX_TEST_SOURCE_DIR) + "/examples/voice.json");
    nlohmann::json patch = nlohmann::json::parse(in);
    patch["midi"]["voices"]["count"] = 128;
    nlohmann::json events = nlohmann::json::array();
    for (int v = 0; v < 128; ++v) events.push_back({3 * v, {0x90, 24 + v % 96, 100}});
    for (int v = 0; v < 128; v += 4) events.push_back({48000 + 5 * v, {0x80, 24 + v % 96, 0}}); // some fall silent
    patch["midi"]["events"] = events;
    temp.write("voices.json", patch.dump());
#ifndef VX_TEST_SANITIZED
    constexpr int kPlays = 10; // bounds a machine too busy to give two clean seconds
#else
    constexpr int kPlays = 1; // an unoptimised sanitized build cannot keep up with 128 voices: no xrun-free play
#endif
    CommandResult played{};
    long xruns = -1;
    double leastLargest = 1e9; // the smallest of the plays' largest callbacks, % of a period
    int plays = 0;
    std::string summaries;
    while (xruns != 0 && plays < kPlays) {
        ++plays;
        played = runCommand("JACK_DEFAULT_SERVER=" + server.name() + " " VX_TEST_VXHOST " play '" + temp.file("voices.json") +
                            "' --threads 4 --seconds 2 --record '" + temp.file("live.wav") + "' 2>&1");
        ASSERT_EQ(played.exitCode, 0) << played.output;
        ASSERT_NE(played.output.find(" periods of 64 frames at 48000 Hz; "), std::string::npos) << played.output;
        xruns = std::strtol(played.output.c_str() + played.output.find(" Hz; ") + 5, nullptr, 10);
        const auto largest = played.output.find("largest callback ");
        ASSERT_NE(largest, std::string::npos) << played.output;
        leastLargest = std::min(leastLargest, std::strtod(played.output.c_str() + largest + 17, nullptr));
        summaries += played.output;
    }
    RecordProperty("plays", plays);
    if (xruns == 0)
        std::printf("128 voices on 4 threads at 64-frame periods: %d plays of 2 s until one had no xrun\n", plays);
    else
        std::printf("128 voices on 4 threads at 64-frame periods: no play of %d without an xrun; in one, every callback "
                    "ended within %.1f%% of its period (the server woke us late)\n", plays, leastLargest);
    EXPECT_NE(played.output.find(" on 4 threads"), std::string::npos) << played.output;
    EXPECT_EQ(played.output.find("normal priority"), std::string::npos) << played.output;
#ifndef VX_TEST_SANITIZED
    EXPECT_TRUE(xruns == 0 || leastLargest < 100.0) << "every play overran a period in our callback:\n" << summaries;
    EXPECT_NE(played.output.find(" 0 allocations in the callback"), std::string::npos) << played.output;
#endif
    const auto live = readWavChannels(temp.file("live.wav"));
    ASSERT_EQ(live.size(), 2u);
    ASSERT_GT(live[0].size(), 90000u);
    const CommandResult offline = runVxhost("render '" + temp.file("voices.json") + "' --modules '" VX_TEST_MODULE_DIR
                                            "' --rate 48000 --block 64 --length " + std::to_string(live[0].size()) +
                                            " -o '" + temp.file("offline.wav") + "'");
    ASSERT_EQ(offline.exitCode, 0) << offline.output;
    EXPECT_TRUE(readWavChannels(temp.file("offline.wav")) == live) << "the live recording differs from the offline render";
}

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
// On a server without real-time scheduling (the suite's), the voice threads run at normal priority, as its process
// thread does, and vxhost says so in one line.
TEST(LivePlay, VoiceThreadsOnAServerWithoutRealTimeSaySo) {
    NoteSender sender;
    if (!sender.ready()) GTEST_SKIP() << kNoServer;
    if (jack_is_realtime(sender.client())) GTEST_SKIP() << "the server runs with real-time scheduling";
    const CommandResult played = runCommand(std::string(VX_TEST_VXHOST) + " play '" + VX_TEST_SOURCE_DIR +
                                            "/examples/voice.json' --threads 3 --seconds 0.3 2>&1");
    ASSERT_EQ(played.exitCode, 0) << played.output;
    EXPECT_NE(played.output.find("vxhost: the JACK server runs without real-time scheduling: the 2 voice threads run at "
                                 "normal priority, as its process thread does\n"),
              std::string::npos)
        << played.output;
    EXPECT_NE(played.output.find(" on 3 threads"), std::string::npos) << played.output;
}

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
// jalv, a real LV2 host, running one plug-in of the bundle with its defaults under a client name of its own, until
// the test is done with it: jalv reads commands from its standard input and quits when that closes.
class Jalv {
public:
    explicit Jalv(const std::string& uri) : name_("vx-jalv-" + std::to_string(::getpid()) + "-" + std::to_string(++count_)) {
        const std::string command = "LV2_PATH='" VX_TEST_LV2_FOLDER "' exec jalv -n " + name_ + " '" + uri + "' >/dev/null 2>&1";
        input_ = popen(command.c_str(), "w");
    }
    ~Jalv() {
        if (input_) pclose(input_); // closes jalv's input, and waits for it to quit
    }
    const std::string& name() const { return name_; }

private:
    static inline int count_ = 0;
    std::string name_;
    FILE* input_ = nullptr;
};

// The names of a JACK client's audio ports of one direction, in registration order (jalv's are the port symbols).
std::vector<std::string> audioPorts(jack_client_t* client, const std::string& owner, unsigned long direction) {
    std::vector<std::string> names;
    const char** ports = jack_get_ports(client, (owner + ":").c_str(), JACK_DEFAULT_AUDIO_TYPE, direction);
    for (const char** p = ports; p && *p; ++p) names.emplace_back(*p);
    jack_free(ports);
    return names;
}

// Connects two ports; true also when an earlier try already did (jalv registers its ports before it activates, and
// JACK connects only ports of active clients, so a first try may fail).
bool link(jack_client_t* client, const char* from, const char* to) {
    const int result = jack_connect(client, from, to);
    return result == 0 || result == EEXIST;
}

// Empty when jalv can load the bundle, else why not.
std::string whyJalvCannotRun() {
#ifdef VX_TEST_SANITIZED
    return "jalv cannot load a bundle built with the address sanitizer";
#endif
    return std::system("command -v jalv >/dev/null 2>&1") == 0 ? "" : "jalv not installed: apt-get install jalv";
}

constexpr float kHeard = 0.01f; // a level on the sender's input that is sound, not silence

// Each plug-in in jalv sounds as inserted: the generator by itself, the filter, panner and mixer with our tone on
// every audio input; none is left silent by its "Active" pin.
TEST(LivePlay, JalvPlaysEveryPluginWithItsDefaults) {
    if (const std::string why = whyJalvCannotRun(); !why.empty()) GTEST_SKIP() << why;
    NoteSender sender;
    if (!sender.ready()) GTEST_SKIP() << kNoServer;
    sender.start();
    const std::pair<const char*, std::size_t> plugins[] = {{"urn:vx-modules:audio_osc_a", 0},
                                                           {"urn:vx-modules:svar_filter_cascade", 1},
                                                           {"urn:vx-modules:panner", 1},
                                                           {"urn:vx-modules:x_mix", 2}};
    for (const auto& [uri, audioInputs] : plugins) {
        SCOPED_TRACE(uri);
        std::vector<std::string> outputs;
        {
            Jalv jalv(uri);
            // jalv registers its ports one by one and activates after: connected once all are there and it takes them.
            const bool connected = waitFor([&] {
                outputs = audioPorts(sender.client(), jalv.name(), JackPortIsOutput);
                const std::vector<std::string> inputs = audioPorts(sender.client(), jalv.name(), JackPortIsInput);
                bool linked = !outputs.empty() && inputs.size() == audioInputs &&
                              link(sender.client(), outputs.front().c_str(), sender.listenName());
                for (const std::string& input : inputs) linked = linked && link(sender.client(), sender.toneName(), input.c_str());
                return linked;
            });
            ASSERT_TRUE(connected) << "jalv's ports never appeared, or jalv never activated to take connections";
            const bool heard = waitFor([&] { return sender.loudest() > kHeard; }, std::chrono::seconds(20));
            EXPECT_TRUE(heard) << "silent as inserted: no sample above " << kHeard << " in 20 s";
            jack_disconnect(sender.client(), outputs.front().c_str(), sender.listenName());
        }
        // Once the disconnection has taken effect nothing of this plug-in reaches the input any more.
        ASSERT_TRUE(sender.waitPeriods(2)) << "the server stopped running periods";
        sender.resetLoudest();
    }
}

// The instrument of the LV2 bundle in jalv on the JACK server: notes from our client make sound.
TEST(LivePlay, JalvPlaysTheInstrumentFromMidiNotes) {
    if (const std::string why = whyJalvCannotRun(); !why.empty()) GTEST_SKIP() << why;
    NoteSender sender;
    if (!sender.ready()) GTEST_SKIP() << kNoServer;
    Jalv jalv("urn:vx-modules:voice");
    const bool connected = waitFor([&] {
        return link(sender.client(), sender.portName(), (jalv.name() + ":midi_in").c_str()) &&
               link(sender.client(), (jalv.name() + ":out_left").c_str(), sender.listenName());
    });
    ASSERT_TRUE(connected) << "jalv's midi_in and out_left never appeared, or jalv never activated";
    sender.start();
    const bool heard = waitFor([&] { return sender.loudest() > kHeard || sender.finished(); }) && sender.loudest() > kHeard;
    EXPECT_TRUE(heard) << "the instrument stayed silent through all " << sender.sent() << " notes";
}

// Waits until the server holds no client but the sender and its own ports: a client of an earlier test that is
// still leaving keeps the DAW's session tool from bringing its audio engine up.
bool waitForAnEmptyServer(NoteSender& sender) {
    return waitFor([&] {
        const char** ports = jack_get_ports(sender.client(), nullptr, nullptr, 0);
        bool others = false;
        for (const char** p = ports; p && *p; ++p)
            others = others || !(std::string(*p).starts_with("system:") || std::string(*p).starts_with("vx-note-sender:"));
        jack_free(ports);
        return !others;
    });
}

// The instrument on a MIDI bus of the DAW's headless session tool, on the JACK server: our client's chords reach
// its MIDI input and the bus meter shows sound; then each of its presets loads. The script waits for each event in
// turn (the engine running, its MIDI input connected, a level on the bus) and prints the one that did not come.
TEST(LivePlay, TheDawPlaysTheInstrumentFromMidiNotes) {
    TempFolder temp;
    const std::string daw = dawSessionCommand(temp);
    if (daw.empty()) GTEST_SKIP() << whyNoDaw();
    NoteSender sender;
    if (!sender.ready()) GTEST_SKIP() << kNoServer;
    ASSERT_TRUE(waitForAnEmptyServer(sender)) << "clients of earlier tests never left the JACK server";
    sender.startWhenConnected();
    const CommandResult result = runCommand("LV2_PATH='" VX_TEST_LV2_FOLDER "' VX_ARDOUR_SESSION='" + temp.file("session") +
                                            "' VX_MIDI_SOURCE='" + sender.portName() + "' " + daw + " '" VX_TEST_SOURCE_DIR
                                            "/tests/fixtures/ardour_instrument.lua'");
    const auto at = result.output.find("level ");
    ASSERT_NE(at, std::string::npos) << result.output;
    EXPECT_GE(sender.sent(), 1) << result.output;
    const double peak = std::strtod(result.output.c_str() + at + 6, nullptr);
    EXPECT_GT(peak, -40.0) << "the instrument stayed silent (peak " << peak << " dBFS)";
    // Then every preset of the bank, loaded through the DAW's preset menu.
    int presets = 0, loaded = 0;
    const auto listed = result.output.find("presets ");
    ASSERT_NE(listed, std::string::npos) << result.output;
    ASSERT_EQ(std::sscanf(result.output.c_str() + listed, "presets %d loaded %d", &presets, &loaded), 2) << result.output;
    EXPECT_GE(presets, 16) << result.output;
    EXPECT_EQ(loaded, presets) << result.output;
}
#endif

} // namespace
} // namespace vx::test
