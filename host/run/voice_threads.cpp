#include "run/voice_threads.h"

#include "allocation_probe.h"
#include "host_error.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace vx::host {

namespace {

// A thread with nothing to do spins this long, then yields until kYield, then sleeps until woken: offline the next
// round comes within microseconds; a JACK period is woken, since a worker at real-time priority that spun through
// the gaps between periods would keep its core to itself (and the kernel throttles such threads).
constexpr auto kSpin = std::chrono::microseconds(100);
constexpr auto kYield = std::chrono::microseconds(200);
// With a pace: how long before the next block is due a worker wakes to spin for it, and how long after it it
// gives up (a JACK callback starts up to a few hundred microseconds late) and sleeps until woken.
constexpr auto kEarly = std::chrono::microseconds(150);
constexpr auto kLate = std::chrono::microseconds(350);
// Units per thread in a stretch: enough for a thread done early to take some of a slower one's.
constexpr int kUnitsPerThread = 16;
// Voices per unit, at most, of a stretch with copies that run batched.
constexpr int32_t kBatchVoices = 8;

// The floating-point mode of the calling thread (flush-to-zero, denormals-are-zero, rounding), which a host may
// have set and which decides the samples: every thread runs its units in it.
inline uint32_t floatMode() {
#if defined(__SSE__)
    return _mm_getcsr() & ~0x3fu; // without the sticky exception flags
#else
    return 0;
#endif
}
inline void setFloatMode(uint32_t mode) {
#if defined(__SSE__)
    if (floatMode() != mode) _mm_setcsr(mode);
#else
    (void)mode;
#endif
}

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Waits until `ready()` holds, spinning, then yielding; answers false once `kYield` has passed without it.
template <class Ready>
bool spinThenYield(Ready ready) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (int i = 0;; ++i) {
        if (ready()) return true;
        if ((i & 63) != 0) {
            pause();
            continue;
        }
        const auto waited = Clock::now() - start;
        if (waited > kYield) return false;
        if (waited > kSpin) sched_yield();
    }
}

// A unit's state: 2r while open to claims in round r, 2r + 1 once claimed in it.
constexpr uint64_t open(uint64_t round) { return 2 * round; }

} // namespace

VoiceThreads::VoiceThreads(Scheduler::Impl& scheduler, int count, bool start) : s_(scheduler), count_(count) {
    inUse_.store(start ? count : 1); // unstarted workers are not in use
    plan();
    workers_.reserve(static_cast<std::size_t>(count_ - 1));
    if (!start) return;
    try {
        startWorkers();
    } catch (...) {
        // The workers already started must be stopped before they go: a running std::thread destroyed ends the
        // process.
        stopWorkers();
        throw;
    }
}

void VoiceThreads::startWorkers() {
    try {
        for (int t = static_cast<int>(workers_.size()) + 1; t < count_; ++t) {
            workers_.emplace_back([this, t] { work(t); });
            started_.store(t, std::memory_order_release);
        }
    } catch (const std::system_error& e) {
        throw HostError(ErrorKind::Io, "cannot start " + std::to_string(count_ - 1) + " voice threads: " + e.what());
    }
}

VoiceThreads::~VoiceThreads() { stopWorkers(); }

void VoiceThreads::stopWorkers() {
    stop_.store(true);
    inUse_.store(count_);
    inUse_.notify_all();
    round_.fetch_add(1);
    round_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
}

void VoiceThreads::plan() {
    const std::size_t voices = s_.patch.midi ? s_.patch.midi->voices.size() : 0;
    for (int32_t n : s_.patch.runOrder) {
        const int32_t voice = s_.nodes[n]->voice;
        const bool extends = voice > 0 && !stretches_.empty() && !stretches_.back().byVoice.empty();
        if (!extends) {
            stretches_.emplace_back();
            if (voice > 0) stretches_.back().byVoice.resize(voices);
        }
        Stretch& stretch = stretches_.back();
        stretch.nodes.push_back(n);
        if (voice > 0) stretch.byVoice[static_cast<std::size_t>(voice - 1)].push_back(n);
    }
    sums_.sums = true;
    sums_.unitSpace = count_ * kUnitsPerThread;
    sums_.units = std::make_unique<Unit[]>(static_cast<std::size_t>(sums_.unitSpace));
    buffers_.resize(s_.nodes.size());
    writers_.resize(s_.nodes.size());
    for (Stretch& stretch : stretches_) {
        if (stretch.byVoice.empty()) continue;
        const auto v = static_cast<int32_t>(voices);
        bool batches = false;
        for (int32_t n : stretch.nodes) batches = batches || s_.nodes[n]->bound->instance().batch();
        // A module that runs its copies side by side (the batch entry) does it best in eights: such a stretch is
        // cut into units of at most kBatchVoices, a whole number of them per thread, so the threads have the same
        // work; others into kUnitsPerThread each.
        stretch.unitCount = batches ? count_ * ((v + count_ * kBatchVoices - 1) / (count_ * kBatchVoices))
                                    : count_ * kUnitsPerThread;
        stretch.unitCount = std::min(v, stretch.unitCount);
        stretch.unitSpace = stretch.unitCount;
        stretch.units = std::make_unique<Unit[]>(static_cast<std::size_t>(stretch.unitSpace));
        stretch.unitPlans.resize(static_cast<std::size_t>(stretch.unitCount));
        stretch.unitGroups.resize(static_cast<std::size_t>(stretch.unitCount));
        stretch.unitNodes.resize(static_cast<std::size_t>(stretch.unitCount));
        for (int32_t u = 0; u < stretch.unitCount; ++u) {
            Unit& unit = stretch.units[u];
            unit.first = u * v / stretch.unitCount;
            unit.end = (u + 1) * v / stretch.unitCount;
            // The unit's copies in run order (module by module over its voices, as one thread runs them): a
            // module's code and tables stay warm from one voice to the next, and its copies run batched.
            std::vector<int32_t> order;
            for (int32_t n : stretch.nodes)
                if (s_.nodes[n]->voice > unit.first && s_.nodes[n]->voice <= unit.end) order.push_back(n);
            s_.groupOrder(order, stretch.unitPlans[u], stretch.unitGroups[u]);
            stretch.unitNodes[u] = std::move(order);
        }
        for (int32_t n : stretch.nodes) {
            Scheduler::Impl::Node& node = *s_.nodes[n];
            // A module reports at most once per pin per notification or routine call (reserveNotifications).
            std::size_t outside = 0;
            for (const std::vector<Target>& targets : node.targets)
                for (const Target& target : targets) outside += s_.nodes[target.node]->voice != node.voice;
            node.held.reserve(outside * (node.pending.capacity() + 1));
            if (s_.trace) {
                buffers_[n] = std::make_unique<Buffer>();
                buffers_[n]->text.reserve(4096);
                writers_[n] = std::make_unique<TraceWriter>(*buffers_[n]);
            }
        }
    }
    planSums();
    holdForThreads(inUse_.load() > 1);
}

void VoiceThreads::holdForThreads(bool hold) {
    for (const Stretch& stretch : stretches_) {
        if (stretch.byVoice.empty()) continue;
        for (int32_t n : stretch.nodes) {
            Scheduler::Impl::Node& node = *s_.nodes[n];
            node.holdReports = hold;
            if (s_.trace) node.trace = hold ? writers_[n].get() : s_.trace;
        }
    }
}

void VoiceThreads::planSums() {
    // The unit of each voice copy, by node.
    std::vector<std::pair<Stretch*, int32_t>> unitOf(s_.nodes.size(), {nullptr, -1});
    for (Stretch& stretch : stretches_)
        for (int32_t u = 0; u < stretch.unitCount; ++u)
            for (int32_t n : stretch.unitNodes[static_cast<std::size_t>(u)]) unitOf[static_cast<std::size_t>(n)] = {&stretch, u};
    for (Stretch& stretch : stretches_) stretch.unitSums.resize(static_cast<std::size_t>(stretch.unitCount));
    for (std::size_t c = 0; c < s_.patch.outputs.size(); ++c) {
        const std::vector<OutputRef>& refs = s_.patch.outputs[c];
        if (refs.size() < 2) continue;
        for (std::size_t k = 0; k < refs.size(); ++k) {
            const SumSource source{static_cast<int32_t>(c), static_cast<int32_t>(k), refs[k].module, refs[k].pin};
            const auto [stretch, unit] = unitOf[static_cast<std::size_t>(refs[k].module)];
            (stretch ? stretch->unitSums[static_cast<std::size_t>(unit)] : looseSums_).push_back(source);
        }
    }
}

// Where the thread that ran them is: whether each of `sources` passes by in this piece (Impl::passesBy).
void VoiceThreads::markPassedBy(const std::vector<SumSource>& sources) {
    for (const SumSource& source : sources)
        s_.summed[static_cast<std::size_t>(source.channel)].passedBy[static_cast<std::size_t>(source.ref)] =
            s_.passesBy(source.node, source.pin);
}

void VoiceThreads::use(int threads) {
    threads = std::clamp(threads, 1, 1 + started_.load(std::memory_order_acquire));
    const int before = inUse_.load(std::memory_order_relaxed);
    if (threads == before) return;
    if ((threads > 1) != (before > 1)) holdForThreads(threads > 1);
    inUse_.store(threads);
    if (threads > before) inUse_.notify_all();
}

void VoiceThreads::runPiece(int64_t begin, int64_t end) {
    for (Stretch& stretch : stretches_) {
        if (stretch.byVoice.empty())
            s_.runNode(*s_.nodes[stretch.nodes.front()], begin, end);
        else
            runStretch(stretch, begin, end);
    }
}

void VoiceThreads::runStretch(Stretch& stretch, int64_t begin, int64_t end) {
    // Fewer than two voices with anything to do: waking the other threads would cost more than it gives.
    int busy = 0;
    for (const std::vector<int32_t>& voice : stretch.byVoice) {
        for (int32_t n : voice)
            if (!s_.idle(*s_.nodes[n], begin, end)) {
                ++busy;
                break;
            }
        if (busy > 1) break;
    }
    if (busy < 2) {
        for (int32_t u = 0; u < stretch.unitCount; ++u) runUnit(stretch, u, begin, end);
        handOn(stretch);
        return;
    }
    runRound(stretch, begin, end);
    handOn(stretch);
}

void VoiceThreads::sumOutputs(int32_t frames) {
    // Ranges of whole cache lines (16 floats); a short piece is summed here.
    constexpr int32_t kGrain = 16;
    const int32_t units = std::min(count_ * kUnitsPerThread, frames / kGrain);
    if (!s_.anySummed) return;
    if (units < 2) {
        s_.sumOutputs(0, frames);
        return;
    }
    markPassedBy(looseSums_);
    for (int32_t u = 0; u < units; ++u) {
        sums_.units[u].first = u * (frames / kGrain) / units * kGrain;
        sums_.units[u].end = u + 1 == units ? frames : (u + 1) * (frames / kGrain) / units * kGrain;
    }
    sums_.unitCount = units;
    runRound(sums_, 0, frames);
}

void VoiceThreads::runRound(Stretch& job, int64_t begin, int64_t end) {
    const uint64_t round = round_.load(std::memory_order_relaxed) + 1;
    job_.store(&job, std::memory_order_relaxed);
    begin_.store(begin, std::memory_order_relaxed);
    end_.store(end, std::memory_order_relaxed);
    unitCount_.store(job.unitCount, std::memory_order_relaxed);
    floatMode_.store(floatMode(), std::memory_order_relaxed);
    stride_.store(inUse_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    for (int32_t u = 0; u < job.unitCount; ++u) job.units[u].claimed.store(open(round), std::memory_order_relaxed);
    remaining_.store(job.unitCount, std::memory_order_relaxed);
    round_.store(round); // publishes the above
    if (sleepers_.load() > 0) round_.notify_all();
    runUnits(0, round);
    while (!spinThenYield([&] { return remaining_.load(std::memory_order_acquire) == 0; })) {
    }
}

int32_t VoiceThreads::runUnits(int thread, uint64_t round) {
    Stretch* stretch = job_.load(std::memory_order_relaxed);
    const int64_t begin = begin_.load(std::memory_order_relaxed);
    const int64_t end = end_.load(std::memory_order_relaxed);
    const int stride = stride_.load(std::memory_order_relaxed);
    if (!stretch) return 0;
    // A thread that read the round late may read the count of a later round's job: at most the job's units, whose
    // claims then fail (each unit of a round that has ended was claimed in it).
    const int32_t units = std::min(unitCount_.load(std::memory_order_relaxed), stretch->unitSpace);
    if (thread != 0) setFloatMode(floatMode_.load(std::memory_order_relaxed));
    int32_t ran = 0;
    // A claim succeeds only on a unit open in this very round: a thread that read the round late (the round has
    // ended, the fields above may be a later one's) claims nothing.
    auto tryUnit = [&](int32_t u) {
        Unit& unit = stretch->units[u];
        uint64_t expected = open(round);
        if (!unit.claimed.compare_exchange_strong(expected, open(round) + 1, std::memory_order_acq_rel)) return;
        if (stretch->sums)
            s_.sumFrames(unit.first, unit.end);
        else
            runUnit(*stretch, u, begin, end);
        ++ran;
        remaining_.fetch_sub(1, std::memory_order_release);
    };
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    if (thread < stride)
        for (int32_t u = thread; u < units; u += stride) tryUnit(u);
    if (!stretch->sums && ran > 0) {
        // A unit keeps its voices' state in the cache of the thread that runs it: taken by another for an imbalance
        // of less than a unit, it would move from cache to cache from block to block. So another thread's units
        // are taken only once it has fallen behind by a unit of this thread's (a thread the system does not
        // schedule, above all), and from the end, the ones its thread would come to last.
        const auto now = Clock::now();
        const auto waitUntil = now + (now - started) / ran;
        while (remaining_.load(std::memory_order_acquire) > 0 && Clock::now() < waitUntil) pause();
    }
    for (int32_t u = units - 1; u >= 0; --u)
        if (u % stride != thread) tryUnit(u);
    return ran;
}

void VoiceThreads::runUnit(Stretch& stretch, int32_t unit, int64_t begin, int64_t end) {
    std::vector<Scheduler::Impl::BatchGroup>& groups = stretch.unitGroups[static_cast<std::size_t>(unit)];
    for (int32_t entry : stretch.unitPlans[static_cast<std::size_t>(unit)]) {
        if (entry >= 0)
            s_.runNode(*s_.nodes[entry], begin, end);
        else
            s_.runGroup(groups[static_cast<std::size_t>(-1 - entry)], begin, end);
    }
    // Whether handOn has anything to do here, so that the calling thread need not read (and so take from this
    // thread's cache) the state of every node to find out.
    bool handsOn = false;
    for (int32_t n : stretch.unitNodes[static_cast<std::size_t>(unit)]) {
        const Buffer* buffer = buffers_[static_cast<std::size_t>(n)].get();
        handsOn = handsOn || !s_.nodes[n]->held.empty() || (buffer && !buffer->text.empty());
    }
    stretch.units[unit].handsOn = handsOn;
    markPassedBy(stretch.unitSums[static_cast<std::size_t>(unit)]);
}

void VoiceThreads::work(int thread) {
    // A worker runs units only while the calling thread waits for them: what it allocates counts as the caller's.
    if (const AllocationProbe* probe = allocationProbe()) probe->armThread();
    uint64_t seen = 0;
    using Clock = std::chrono::steady_clock;
    Clock::time_point blockStart{}, lastRound{};
    for (;;) {
        // Beyond the threads in use: asleep until wanted (or stopped).
        for (int using_ = inUse_.load(); thread >= using_; using_ = inUse_.load()) inUse_.wait(using_);
        uint64_t round = 0;
        auto moved = [&] {
            round = round_.load(); // seq_cst: against the caller's store and its look at sleepers_
            return round != seen;
        };
        const auto pace = std::chrono::nanoseconds(pace_.load(std::memory_order_relaxed));
        // With a pace, the wait for the next block: asleep until kEarly before it is due, then spinning until kLate
        // after. A round that came meanwhile is found on waking.
        auto atPace = [&] {
            if (pace.count() == 0) return false;
            // steady_clock is CLOCK_MONOTONIC; an absolute deadline does not drift with the time the call takes.
            const auto wake = std::chrono::duration_cast<std::chrono::nanoseconds>((blockStart + pace - kEarly).time_since_epoch());
            const timespec at{static_cast<time_t>(wake.count() / 1000000000), static_cast<long>(wake.count() % 1000000000)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
            }
            const auto until = blockStart + pace + kLate;
            for (int i = 0; !moved(); ++i) {
                if ((i & 63) != 0) {
                    pause();
                    continue;
                }
                if (Clock::now() > until) return false;
                sched_yield(); // a thread of the same priority on this core gets its turn
            }
            return true;
        };
        if (!spinThenYield(moved) && !atPace()) {
            sleepers_.fetch_add(1);
            while (!moved()) round_.wait(seen);
            sleepers_.fetch_sub(1);
        }
        if (stop_.load()) return;
        const auto now = Clock::now();
        if (now - lastRound > pace / 2) blockStart = now; // the first round of a block
        lastRound = now;
        seen = round;
        runUnits(thread, round);
    }
}

// In run order: the reports for modules outside the voices, then the trace lines, as one thread gives them.
void VoiceThreads::handOn(const Stretch& stretch) {
    bool any = false;
    for (int32_t u = 0; u < stretch.unitCount && !any; ++u) any = stretch.units[u].handsOn;
    if (!any) return;
    for (int32_t n : stretch.nodes) {
        Scheduler::Impl::Node& node = *s_.nodes[n];
        for (const HeldReport& report : node.held) s_.addReport(report.target, report.clock, report.state);
        node.held.clear();
        if (Buffer* buffer = buffers_[static_cast<std::size_t>(n)].get(); buffer && !buffer->text.empty()) {
            s_.trace->write(buffer->text.data(), buffer->text.size());
            buffer->text.clear();
        }
    }
}

std::string VoiceThreads::raisePriority(int priority) {
    sched_param param{};
    param.sched_priority = priority;
    for (std::thread& worker : workers_)
        if (const int error = pthread_setschedparam(worker.native_handle(), SCHED_FIFO, &param); error != 0)
            return "SCHED_FIFO priority " + std::to_string(priority) + " refused: " + std::strerror(error);
    return {};
}

} // namespace vx::host
