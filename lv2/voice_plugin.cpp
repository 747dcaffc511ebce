// VX Voice, the bundle's instrument: the voice patch of the bundle (vx_voice.json: sixteen voices of two
// oscillators -> mixer -> filter -> amplifier and panner, with a filter envelope, a vibrato LFO on the mod wheel and
// a master volume) run by the host library inside the plug-in (voice_instrument.h), played from an atom MIDI input,
// in stereo.
//
// The engine renders blocks of 64 samples; a run of another length goes through a FIFO, which then holds frames
// rendered ahead, past the point a MIDI message could still change. So a MIDI event at frame f of a run acts
// latency() frames after the engine clock of that output sample (0 while every run is a multiple of 64 frames,
// else the most frames held ahead at a run's start so far, at most 63; VoiceInstrument::latency), and the plug-in
// reports that delay on its latency port, written at every run, for the host to compensate. An event of a run of
// no frames acts as at the next run's first frame. A run of any length writes every frame. A message with a data
// byte of 0x80 or more is dropped, not played masked. Activation after a deactivation starts from silence. The
// controls drive the section's settings, controllers and envelopes named in kVoicePorts (voice_plugin.h), each
// found by its pin's name when the plug-in is instantiated (a patch without one fails to instantiate, with the
// reason on stderr). Nothing in run() allocates, locks or waits.
//
// The Threads control shares the voices out on that many threads (the sound the same for any). At 1, the default,
// an instance starts no thread. The first run of an engine (one each activation) that asks for more hands its audio
// thread to the host's worker (work:schedule), which starts the workers (as many as the control's top, or the cores
// if fewer) and raises them to that thread's real-time priority; the runs play on one thread until they have
// started, then on as many as the control says, the others asleep: run() itself starts no thread. A host that offers
// no worker gets the workers with the engine, at normal priority. The host's log hears when a worker cannot help (no
// worker offered, an audio thread without real-time scheduling, a priority the system refuses, no thread to start).
#include "voice_plugin.h"

#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/log/log.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "voice_instrument.h"

namespace vx::lv2 {

namespace {

using namespace vx::host;

constexpr uint32_t kMidiIn = 0, kLeft = 1, kRight = 2, kPortCount = static_cast<uint32_t>(kVoicePortCount);
constexpr uint32_t kLatency = voicePortOf(VoicePortKind::LatencyOut), kThreads = voicePortOf(VoicePortKind::Threads);
static_assert(kLatency < kPortCount && kThreads < kPortCount);

class Voice {
public:
    Voice(double rate, const std::string& bundle, const LV2_URID_Map* map, const LV2_Log_Log* log,
          const LV2_Worker_Schedule* schedule)
        : instrument_(rate, bundle, nullptr, schedule != nullptr), log_(log), schedule_(schedule) {
        midiEvent_ = map->map(map->handle, LV2_MIDI__MidiEvent);
        warning_ = map->map(map->handle, LV2_LOG__Warning);
        // One message a frame of the longest run: more than any MIDI port carries. Beyond that they are counted,
        // and the host's log hears of them (from deactivate: run() logs nothing).
        events_.reserve(VoiceInstrument::kLongestRun);
    }

    void connect(uint32_t port, void* data) {
        if (port < kPortCount) ports_[port] = data;
    }

    // Activation after a deactivation starts over from silence. (The first activation finds the engine
    // instantiate() made.)
    void activate() {
        if (activated_) {
            const std::lock_guard<std::mutex> lock(workerJob_); // not while the host's worker starts the old ones
            instrument_.restart();
            workersAsked_ = false; // a new engine, its workers not started
        }
        activated_ = true;
        events_.clear();
    }

    void run(uint32_t frames) {
        useThreads();
        for (uint32_t p = 0; p < kPortCount; ++p)
            if (kVoicePorts[p].drive != VoiceDrive::None) {
                const auto* value = static_cast<const float*>(ports_[p]);
                instrument_.setControl(p, value && std::isfinite(*value) ? *value : NAN);
            }
        // MIDI of this run, at its frame. Events of a run of no frames wait for the next run, at its first sample.
        if (const auto* sequence = static_cast<const LV2_Atom_Sequence*>(ports_[kMidiIn])) {
            LV2_ATOM_SEQUENCE_FOREACH(sequence, event) {
                if (event->body.type != midiEvent_ || event->body.size == 0 || event->body.size > 3) continue;
                const auto* bytes = reinterpret_cast<const uint8_t*>(event + 1);
                if (!wellFormedMessage(bytes, static_cast<int>(event->body.size))) continue; // not played masked
                if (events_.size() == events_.capacity()) {
                    ++lostMidi_;
                    continue;
                }
                MidiEvent e;
                e.clock = std::min<int64_t>(event->time.frames, frames);
                e.size = static_cast<uint8_t>(event->body.size);
                std::memcpy(e.bytes, bytes, event->body.size);
                events_.push_back(e);
            }
        }
        if (frames > 0) {
            instrument_.run(frames, events_, static_cast<float*>(ports_[kLeft]), static_cast<float*>(ports_[kRight]));
            events_.clear();
        }
        if (auto* latency = static_cast<float*>(ports_[kLatency])) *latency = static_cast<float>(instrument_.latency());
    }

    // In the host's worker: starts the voice threads and puts them at the priority of the audio thread that asked
    // (`data`).
    void startWorkers(const void* data, uint32_t size) {
        if (size != sizeof(pthread_t)) return;
        const std::lock_guard<std::mutex> lock(workerJob_);
        try {
            instrument_.startThreadWorkers();
        } catch (const std::exception& e) {
            tell(("VX Voice: " + std::string(e.what()) + "; the voices play on fewer threads\n").c_str());
        }
        pthread_t audio{};
        std::memcpy(&audio, data, sizeof audio);
        int policy = SCHED_OTHER;
        sched_param param{};
        if (pthread_getschedparam(audio, &policy, &param) != 0 || (policy != SCHED_FIFO && policy != SCHED_RR)) {
            tell("VX Voice: the host's audio thread runs without real-time scheduling: the voice threads run at normal "
                 "priority, as it does\n");
            return;
        }
        const std::string refused = instrument_.raiseThreadPriority(param.sched_priority);
        if (!refused.empty())
            tell(("VX Voice: warning: the voice threads run at normal priority, below the host's audio thread (" + refused +
                  "; see the rtprio limit in /etc/security/limits.conf)\n").c_str());
    }

    // Off the audio thread: tells the host's log how many MIDI messages runs could not take since it last did, and
    // that the threads ran at normal priority for want of a worker.
    void reportLostMidi() {
        if (threadsWithoutWorker_) {
            tell("VX Voice: the host offers no worker (work:schedule), so the voice threads run at normal priority\n");
            threadsWithoutWorker_ = false;
        }
        if (lostMidi_ == 0) return;
        if (log_)
            log_->printf(log_->handle, warning_, "VX Voice: %ld MIDI messages lost (more than %zu in one run)\n",
                         lostMidi_, events_.capacity());
        lostMidi_ = 0;
    }

private:
    // The Threads control's count, from this run on (of the workers started); the first run that asks for more
    // than one asks the host's worker to start them (without a worker they came with the engine, and deactivation
    // says they ran at normal priority).
    void useThreads() {
        const auto* value = static_cast<const float*>(ports_[kThreads]);
        const int threads = value && std::isfinite(*value) ? static_cast<int>(std::lround(std::clamp(*value, 1.0f, float(kMostVoiceThreads)))) : 1;
        instrument_.useThreads(threads);
        if (threads < 2 || workersAsked_ || instrument_.threads() < 2) return;
        workersAsked_ = true;
        if (!schedule_) {
            threadsWithoutWorker_ = true;
            return;
        }
        const pthread_t self = pthread_self();
        if (schedule_->schedule_work(schedule_->handle, sizeof self, &self) != LV2_WORKER_SUCCESS)
            workersAsked_ = false; // the worker's queue is full: asked again at the next run
    }
    void tell(const char* line) {
        if (log_) log_->printf(log_->handle, warning_, "%s", line);
    }

    LV2_URID midiEvent_ = 0;
    bool activated_ = false;
    void* ports_[kPortCount] = {};
    VoiceInstrument instrument_;
    std::vector<MidiEvent> events_;
    const LV2_Log_Log* log_ = nullptr; // the host's log, when it offers one
    const LV2_Worker_Schedule* schedule_ = nullptr; // the host's worker, when it offers one
    bool workersAsked_ = false, threadsWithoutWorker_ = false;
    std::mutex workerJob_; // the host's worker starting the workers, against an activation replacing the engine
    LV2_URID warning_ = 0;
    long lostMidi_ = 0; // MIDI messages beyond events_' room, not yet reported
};

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char* bundle, const LV2_Feature* const* features) {
    if (!(rate >= 1.0 && rate <= 1.0e7)) return nullptr;
    const LV2_URID_Map* map = nullptr;
    const LV2_Log_Log* log = nullptr;
    const LV2_Worker_Schedule* schedule = nullptr;
    for (int i = 0; features && features[i]; ++i) {
        if (std::strcmp(features[i]->URI, LV2_URID__map) == 0) map = static_cast<const LV2_URID_Map*>(features[i]->data);
        if (std::strcmp(features[i]->URI, LV2_LOG__log) == 0) log = static_cast<const LV2_Log_Log*>(features[i]->data);
        if (std::strcmp(features[i]->URI, LV2_WORKER__schedule) == 0)
            schedule = static_cast<const LV2_Worker_Schedule*>(features[i]->data);
    }
    if (!map) return nullptr; // a required feature
    try {
        return new Voice(rate, bundle ? bundle : "", map, log, schedule);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "VX Voice: %s\n", error.what()); // instantiation fails loudly, never half-bound
        return nullptr;
    }
}

void connectPort(LV2_Handle handle, uint32_t port, void* data) { static_cast<Voice*>(handle)->connect(port, data); }
void activate(LV2_Handle handle) {
    try {
        static_cast<Voice*>(handle)->activate();
    } catch (...) { // no exception crosses the plug-in's C interface; the engine stays as it was
    }
}
void run(LV2_Handle handle, uint32_t frames) { static_cast<Voice*>(handle)->run(frames); }
void deactivate(LV2_Handle handle) { static_cast<Voice*>(handle)->reportLostMidi(); }
void cleanup(LV2_Handle handle) {
    static_cast<Voice*>(handle)->reportLostMidi();
    delete static_cast<Voice*>(handle);
}
LV2_Worker_Status work(LV2_Handle handle, LV2_Worker_Respond_Function, LV2_Worker_Respond_Handle, uint32_t size,
                       const void* data) {
    static_cast<Voice*>(handle)->startWorkers(data, size);
    return LV2_WORKER_SUCCESS;
}
LV2_Worker_Status workResponse(LV2_Handle, uint32_t, const void*) { return LV2_WORKER_SUCCESS; }
const LV2_Worker_Interface kWorker = {work, workResponse, nullptr};
const void* extensionData(const char* uri) { return std::strcmp(uri, LV2_WORKER__interface) == 0 ? &kWorker : nullptr; }

const LV2_Descriptor kVoiceDescriptor = {kVoiceUri, instantiate, connectPort, activate, run, deactivate, cleanup, extensionData};

} // namespace

const LV2_Descriptor* voiceDescriptor() { return &kVoiceDescriptor; }

} // namespace vx::lv2
