#include "live/live_player.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <jack/thread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "allocation_probe.h"
#include "host_error.h"
#include "run/engine.h"
#include "midi/midi_file.h"
#include "live/period_fifo.h"
#include "files/output_file.h"
#include "files/wav_io.h"

namespace vx::host {

namespace {

std::atomic<bool> gStop{false};
void onSignal(int) { gStop.store(true); }

constexpr int32_t kLongestPeriod = 16384; // frames: longer periods are played as silence
// JACK keeps at least 8 bytes per MIDI message in a port's buffer (a time, a size, the bytes of a short one).
constexpr std::size_t kSmallestJackMidiEvent = 8;

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1.0e-9 * static_cast<double>(t.tv_nsec);
}

// The clock a trace line starts with ({"clock":N,...), or -1.
int64_t lineClock(const char* text, std::size_t size) {
    constexpr char kHead[] = "{\"clock\":";
    constexpr std::size_t kHeadSize = sizeof kHead - 1;
    if (size <= kHeadSize || std::memcmp(text, kHead, kHeadSize) != 0) return -1;
    int64_t clock = 0;
    for (std::size_t i = kHeadSize; i < size && text[i] >= '0' && text[i] <= '9'; ++i) clock = clock * 10 + (text[i] - '0');
    return clock;
}

// Trace lines from the audio thread into a ring buffer; a line that does not fit is not waited for: the trace
// ends before its clock (`cutAt`), and later lines are counted, not kept.
class RingTraceSink : public TraceSink {
public:
    explicit RingTraceSink(std::size_t bytes) : ring_(jack_ringbuffer_create(bytes)) {}
    ~RingTraceSink() override { jack_ringbuffer_free(ring_); }
    void write(const char* text, std::size_t size) override {
        if (cutAt.load(std::memory_order_relaxed) < 0 && jack_ringbuffer_write_space(ring_) >= size) {
            jack_ringbuffer_write(ring_, text, size);
            return;
        }
        if (cutAt.load(std::memory_order_relaxed) < 0) cutAt.store(std::max<int64_t>(lineClock(text, size), 0), std::memory_order_relaxed);
        dropped.fetch_add(1, std::memory_order_relaxed);
    }
    std::size_t read(char* into, std::size_t size) { return jack_ringbuffer_read(ring_, into, size); }
    std::atomic<long> dropped{0};
    std::atomic<int64_t> cutAt{-1};

private:
    jack_ringbuffer_t* ring_;
};

// The trace of a live play, written under its own name as it comes (as the take is), one batch of whole lines at
// a time. A line is written only once the take holds its clock, so that the two end at one clock; a write that
// fails leaves the lines before it.
class LiveTrace {
public:
    explicit LiveTrace(const std::string& path) : out_(path, OutputFile::Placement::InPlace) {}
    const std::string& path() const { return out_.path(); }
    const std::string& error() const { return error_; }
    // The clock of the first line not written after a failure (-1: none failed).
    int64_t failedAt() const { return failedAt_; }

    void take(const char* text, std::size_t size) { pending_.append(text, size); }
    // Writes the whole lines whose clock is below `limit`, in order, stopping at the first that is not (the rest
    // waits for the take); `last`: the play has ended, the rest is dropped.
    void writeBefore(int64_t limit, bool last) {
        if (!error_.empty()) return;
        if (last) {
            std::string kept;
            for (std::size_t at = 0, next; (next = pending_.find('\n', at)) != std::string::npos; at = next + 1)
                if (lineClock(pending_.data() + at, next - at) < limit) kept.append(pending_, at, next + 1 - at);
            pending_ = std::move(kept);
        }
        std::size_t end = 0;
        for (std::size_t next; (next = pending_.find('\n', end)) != std::string::npos; end = next + 1)
            if (lineClock(pending_.data() + end, next - end) >= limit) break;
        const std::size_t written = out_.writeSome(pending_.data(), end, error_);
        if (!error_.empty()) {
            // Back to the last whole line; the clock of the first line lost is where the take ends too.
            const std::size_t kept = written == 0 ? 0 : pending_.rfind('\n', written - 1) + 1;
            bytes_ += kept;
            if (!out_.isStream()) (void)ftruncate(out_.descriptor(), static_cast<off_t>(bytes_));
            failedAt_ = std::max<int64_t>(lineClock(pending_.data() + kept, pending_.size() - kept), 0);
            pending_.clear();
            return;
        }
        bytes_ += end;
        pending_.erase(0, end);
    }
    void finish() {
        if (error_.empty()) error_ = out_.sync();
    }

private:
    OutputFile out_;
    std::string pending_;
    uint64_t bytes_ = 0;
    std::string error_;
    int64_t failedAt_ = -1;
};

class Player {
public:
    Player(const PatchSpec& patch, const ModuleLocator& locator, const PlayOptions& options);
    ~Player();
    PlayReport run();

private:
    static int processCallback(jack_nframes_t frames, void* self) { return static_cast<Player*>(self)->process(frames); }
    static int xrunCallback(void* self) {
        static_cast<Player*>(self)->xruns_.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    static void shutdownCallback(void* self) {
        static_cast<Player*>(self)->serverGone_.store(true);
        gStop.store(true);
    }
    int process(jack_nframes_t frames);
    // The voice threads, before the client is activated; says plainly what the system did not allow.
    void startThreads(int threads);
    // Renders the patch's first block before the client is activated.
    void preroll();
    void record(int32_t frames);
    // Takes what the audio thread left in the ring buffers; `last`: the play has ended.
    void drain(bool last);
    bool failed() const;
    std::string whereItStopped(const std::string& why) const;

    const PlayOptions& options_;
    jack_client_t* client_ = nullptr;
    std::vector<jack_port_t*> outputs_;
    jack_port_t* midiIn_ = nullptr;
    std::unique_ptr<RingTraceSink> traceSink_;
    std::unique_ptr<TraceWriter> trace_;
    std::unique_ptr<LiveTrace> traceFile_;
    std::unique_ptr<Engine> engine_;
    std::unique_ptr<LiveWav> record_;
    jack_ringbuffer_t* recordRing_ = nullptr;
    int channels_ = 0;
    int32_t block_ = 0;
    double rate_ = 0.0;
    int64_t stopAfter_ = -1; // frames played, or -1: until stopped

    // Audio-thread state, all allocated before activation.
    std::unique_ptr<PeriodFifo> fifo_;
    std::vector<float> interleaved_;
    std::vector<MidiEvent> events_;
    const AllocationProbe* probe_ = nullptr;

    std::atomic<int64_t> framesPlayed_{0};
    std::atomic<int64_t> recordCutAt_{-1}; // the first frame the recording ring could not take
    std::atomic<long> periods_{0}, xruns_{0}, allocations_{0}, lostMidi_{0}, malformed_{0};
    std::atomic<bool> serverGone_{false};
    std::atomic<double> largestShare_{0.0};
};

Player::Player(const PatchSpec& patch, const ModuleLocator& locator, const PlayOptions& options) : options_(options) {
    // libjack prints its own lines when no server runs; ours is the one that says what to do.
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
    jack_status_t status{};
    client_ = jack_client_open(options.clientName.c_str(), JackNoStartServer, &status);
    if (!client_)
        throw HostError(ErrorKind::Io, "no JACK server is running: start one with `jackd -d alsa` (a sound card), "
                                       "`jackd -d dummy` (none), or run vxhost under PipeWire's JACK (`pw-jack vxhost play ...`)");
    rate_ = jack_get_sample_rate(client_);
    block_ = static_cast<int32_t>(jack_get_buffer_size(client_));
    if (options.tracePath) {
        traceFile_ = std::make_unique<LiveTrace>(*options.tracePath);
        traceSink_ = std::make_unique<RingTraceSink>(std::size_t{8} << 20);
        trace_ = std::make_unique<TraceWriter>(*traceSink_);
    }
    RenderOverrides overrides;
    overrides.sampleRate = rate_;
    overrides.blockSize = block_;
    overrides.endless = true;
    std::optional<MidiFileEvents> file;
    if (options.midiPath) {
        if (!patch.midi) throw HostError(ErrorKind::PatchContent, patch.file + ": --midi needs a \"midi\" section in the patch");
        file = readMidiFile(*options.midiPath, rate_);
    }
    engine_ = std::make_unique<Engine>(patch, locator, overrides, trace_.get());
    if (file) {
        stopAfter_ = patch.midi->untilTheLastReleaseEnds(rate_, file->endClock);
        engine_->scheduleEvents(std::move(file->events), file->endClock);
    }
    if (options.seconds) stopAfter_ = std::llround(*options.seconds * rate_);
    startThreads(options.threads);
    channels_ = engine_->channelCount();
    fifo_ = std::make_unique<PeriodFifo>(*engine_, kLongestPeriod);
    interleaved_.assign(static_cast<std::size_t>(kLongestPeriod) * channels_, 0.0f);
    // Room for every message a port's buffer can hold in the longest period (one a frame at least), so none is
    // dropped; should a server hand over more after all, they are counted and reported.
    const std::size_t midiBuffer = jack_port_type_get_buffer_size(client_, JACK_DEFAULT_MIDI_TYPE);
    events_.reserve(std::max<std::size_t>(kLongestPeriod, midiBuffer / kSmallestJackMidiEvent));
    if (options.recordPath) {
        record_ = std::make_unique<LiveWav>(*options.recordPath, channels_, static_cast<int>(std::lround(rate_)));
        recordRing_ = jack_ringbuffer_create(static_cast<std::size_t>(rate_ * 30.0) * channels_ * sizeof(float));
    }
    probe_ = allocationProbe();

    for (int c = 0; c < channels_; ++c) {
        const std::string name = "out_" + std::to_string(c + 1) + "_" + patch.outputs[c].moduleId + "_" + patch.outputs[c].pinName;
        std::string portName;
        for (char ch : name) portName += (ch == ':' || ch == ' ') ? '_' : ch;
        jack_port_t* port = jack_port_register(client_, portName.substr(0, 200).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                               JackPortIsOutput, 0);
        if (!port) throw HostError(ErrorKind::Io, "JACK refused the output port \"" + portName + "\"");
        outputs_.push_back(port);
    }
    midiIn_ = jack_port_register(client_, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (!midiIn_) throw HostError(ErrorKind::Io, "JACK refused the MIDI input port");
    jack_set_process_callback(client_, &Player::processCallback, this);
    jack_set_xrun_callback(client_, &Player::xrunCallback, this);
    jack_on_shutdown(client_, &Player::shutdownCallback, this);
}

void Player::startThreads(int threads) {
    if (threads > 1 && trace_) {
        std::fprintf(stderr, "vxhost: warning: --trace plays the voices on one thread (the trace keeps one order only "
                             "so); --threads %d is not used\n", threads);
        threads = 1;
    }
    if (threads > 1 && !engine_->midiSection()) {
        std::fprintf(stderr, "vxhost: warning: the patch has no MIDI voices to share out; --threads %d is not used\n", threads);
        threads = 1;
    }
    engine_->setThreads(threads);
    if (threads <= 1) return;
    engine_->paceThreads(block_ / rate_);
    const int priority = jack_client_real_time_priority(client_);
    if (priority < 0) {
        std::fprintf(stderr, "vxhost: the JACK server runs without real-time scheduling: the %d voice threads run at "
                             "normal priority, as its process thread does\n", threads - 1);
        return;
    }
    const std::string refused = engine_->raiseThreadPriority(priority);
    if (!refused.empty())
        std::fprintf(stderr, "vxhost: warning: the voice threads run at normal priority, below JACK's process thread (%s; "
                             "see the rtprio limit in /etc/security/limits.conf)\n", refused.c_str());
}

Player::~Player() {
    if (client_) jack_client_close(client_);
    if (recordRing_) jack_ringbuffer_free(recordRing_);
}

int Player::process(jack_nframes_t frames) {
    const double start = now();
    if (probe_) probe_->arm();
    const auto n = static_cast<int32_t>(frames);

    // MIDI received in this period, at its frame in the period (stamped with the engine's clocks below).
    events_.clear();
    void* midi = jack_port_get_buffer(midiIn_, frames);
    const uint32_t count = jack_midi_get_event_count(midi);
    if (count > events_.capacity()) lostMidi_.fetch_add(static_cast<long>(count - events_.capacity()), std::memory_order_relaxed);
    for (uint32_t i = 0; i < count && events_.size() < events_.capacity(); ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, midi, i) != 0 || event.size == 0 || event.size > 3) continue;
        if (!wellFormedMessage(event.buffer, static_cast<int>(event.size))) { // not played masked
            malformed_.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        MidiEvent e;
        e.clock = static_cast<int32_t>(event.time);
        e.size = static_cast<uint8_t>(event.size);
        std::copy_n(event.buffer, event.size, e.bytes);
        events_.push_back(e);
    }

    const bool playable = n <= kLongestPeriod && !gStop.load(std::memory_order_relaxed);
    if (playable) {
        fifo_->stamp(events_);
        fifo_->fill(n, events_);
    }
    for (int c = 0; c < channels_; ++c) {
        auto* out = static_cast<float*>(jack_port_get_buffer(outputs_[c], frames));
        if (!playable) {
            std::fill_n(out, n, 0.0f);
            continue;
        }
        std::copy_n(fifo_->channel(c), n, out);
    }
    if (playable) {
        record(n);
        fifo_->consume(n);
        framesPlayed_.fetch_add(n, std::memory_order_relaxed);
    }
    periods_.fetch_add(1, std::memory_order_relaxed);
    if (probe_) allocations_.fetch_add(probe_->disarm(), std::memory_order_relaxed);
    const double share = (now() - start) / (n / rate_);
    if (share > largestShare_.load(std::memory_order_relaxed)) largestShare_.store(share, std::memory_order_relaxed);
    return 0;
}

// The patch's first block is its costliest: every module takes all its inputs and runs for the first time (at 128
// voices, most of a 64-frame period, and the first callback an xrun). So it is rendered here, before the client
// starts: the take and the trace begin with it, the ports play from the second block on, and MIDI from JACK is
// stamped as ever (none can come before the first callback).
void Player::preroll() {
    fifo_->fill(block_, {});
    record(block_);
    fifo_->consume(block_);
    framesPlayed_.store(block_);
}

// The FIFO's next `n` frames, interleaved, to the writer. A period the writer has no room for ends the recording
// there: a take with a gap is no take.
void Player::record(int32_t n) {
    if (!recordRing_ || recordCutAt_.load(std::memory_order_relaxed) >= 0) return;
    for (int c = 0; c < channels_; ++c)
        for (int32_t i = 0; i < n; ++i) interleaved_[static_cast<std::size_t>(i) * channels_ + c] = fifo_->channel(c)[i];
    const std::size_t bytes = static_cast<std::size_t>(n) * channels_ * sizeof(float);
    if (jack_ringbuffer_write_space(recordRing_) >= bytes)
        jack_ringbuffer_write(recordRing_, reinterpret_cast<const char*>(interleaved_.data()), bytes);
    else
        recordCutAt_.store(framesPlayed_.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void Player::drain(bool last) {
    if (record_ && record_->error().empty()) {
        float chunk[8192];
        const std::size_t frameBytes = sizeof(float) * channels_;
        const std::size_t chunkFrames = sizeof chunk / frameBytes;
        for (bool writing = true; writing;) {
            const std::size_t frames = std::min(jack_ringbuffer_read_space(recordRing_) / frameBytes, chunkFrames);
            if (frames == 0) break;
            jack_ringbuffer_read(recordRing_, reinterpret_cast<char*>(chunk), frames * frameBytes);
            writing = record_->append(chunk, static_cast<int64_t>(frames));
        }
    }
    if (!traceSink_) return;
    char chunk[65536];
    for (std::size_t n; (n = traceSink_->read(chunk, sizeof chunk)) > 0;) traceFile_->take(chunk, n);
    // The trace as far as the take goes; at the end, all of it, unless the take was cut short.
    int64_t limit = last && !failed() ? INT64_MAX : record_ ? record_->frames() : INT64_MAX;
    if (traceSink_->cutAt.load() >= 0) limit = std::min(limit, traceSink_->cutAt.load());
    traceFile_->writeBefore(limit, last);
    // A trace cut short (a line lost or not written) cuts the take at the same clock.
    if (record_ && traceFile_->failedAt() >= 0) record_->cutTo(traceFile_->failedAt());
    if (record_ && traceSink_->cutAt.load() >= 0) record_->cutTo(traceSink_->cutAt.load());
}

// A file could not be written, or a ring buffer overflowed: the play stops there.
bool Player::failed() const {
    return (record_ && !record_->error().empty()) || (traceFile_ && !traceFile_->error().empty()) ||
           recordCutAt_.load() >= 0 || (traceSink_ && traceSink_->cutAt.load() >= 0);
}

// One line: why the play stopped, and what the files keep.
std::string Player::whereItStopped(const std::string& why) const {
    std::string line = why;
    if (record_) {
        char kept[160];
        std::snprintf(kept, sizeof kept, "; %s keeps the first %lld frames (%.3f s)", record_->path().c_str(),
                      static_cast<long long>(record_->frames()), static_cast<double>(record_->frames()) / rate_);
        line += kept;
        if (traceFile_) line += " and " + traceFile_->path() + " the events before that clock";
    } else if (traceFile_) {
        line += "; " + traceFile_->path() + " keeps the events up to there";
    }
    return line;
}

PlayReport Player::run() {
    gStop.store(false);
    struct sigaction action {};
    action.sa_handler = &onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGXFSZ, SIG_IGN); // a file size limit is a write that fails, said as such
    drain(false); // what opening the instances traced
    preroll();
    if (jack_activate(client_) != 0) throw HostError(ErrorKind::Io, "JACK would not activate the client");
    if (options_.connect) {
        const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput);
        for (int c = 0; ports && ports[c] && c < channels_; ++c) jack_connect(client_, jack_port_name(outputs_[c]), ports[c]);
        if (ports) jack_free(ports);
    }
    while (!gStop.load() && !failed() && (stopAfter_ < 0 || framesPlayed_.load() < stopAfter_)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        drain(false);
    }
    // A server that went away takes the client with it: there is nothing left to deactivate.
    if (!serverGone_.load()) jack_deactivate(client_);
    drain(true);
    if (record_) record_->finish();
    if (traceFile_) traceFile_->finish();
    if (record_ && !record_->error().empty())
        throw HostError(ErrorKind::Io, whereItStopped(record_->path() + ": cannot write: " + record_->error()));
    if (traceFile_ && !traceFile_->error().empty())
        throw HostError(ErrorKind::Io, whereItStopped(traceFile_->path() + ": cannot write: " + traceFile_->error()));
    if (recordCutAt_.load() >= 0)
        throw HostError(ErrorKind::Io, whereItStopped("the recording could not keep up with the audio"));
    if (traceSink_ && traceSink_->cutAt.load() >= 0)
        throw HostError(ErrorKind::Io, whereItStopped("the trace could not keep up: " + std::to_string(traceSink_->dropped.load()) +
                                                      " lines lost"));
    if (serverGone_.load()) {
        char when[96];
        std::snprintf(when, sizeof when, "the JACK server went away after %.3f s of play",
                      static_cast<double>(framesPlayed_.load()) / rate_);
        throw HostError(ErrorKind::Io, whereItStopped(when));
    }
    PlayReport report;
    report.periods = periods_.load();
    report.xruns = xruns_.load();
    report.largestCallbackShare = largestShare_.load();
    report.allocations = probe_ ? allocations_.load() : -1;
    report.lostMidi = lostMidi_.load();
    report.midiPerPeriod = static_cast<long>(events_.capacity());
    report.malformed = malformed_.load();
    report.blockSize = block_;
    report.sampleRate = rate_;
    report.threads = engine_->threads();
    return report;
}

} // namespace

std::string PlayReport::describe() const {
    char line[256];
    std::snprintf(line, sizeof line, "played %ld periods of %d frames at %g Hz; %ld xruns; largest callback %.1f%% of a period",
                  periods, blockSize, sampleRate, xruns, 100.0 * largestCallbackShare);
    std::string text = line;
    if (threads > 1) text += " on " + std::to_string(threads) + " threads";
    if (allocations >= 0) text += "; " + std::to_string(allocations) + " allocations in the callback";
    if (lostMidi > 0)
        text += "; " + std::to_string(lostMidi) + " MIDI messages lost (more than " + std::to_string(midiPerPeriod) +
                " in a period)";
    if (malformed > 0) text += "; " + std::to_string(malformed) + " malformed MIDI messages dropped (no status byte, or a data byte of 0x80 or more)";
    return text;
}

PlayReport playLive(const PatchSpec& patch, const ModuleLocator& locator, const PlayOptions& options) {
    Player player(patch, locator, options);
    return player.run();
}

} // namespace vx::host
