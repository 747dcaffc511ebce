// The MIDI section's voice copies of a block run on several threads, the samples and the trace unchanged.
//
// The run order is cut into stretches: a shared module is a stretch of its own, run on the calling thread; the
// voice copies that follow one another in the order form one stretch, run by voices. Within such a stretch no copy
// reads another voice's outputs (a connection between voice modules stays in the voice), so each voice's copies run
// in their order, the voices on any thread, and every module computes what it computes on one thread. The voices
// of a stretch are cut into units (a range of voices each) before the first block; a unit runs its copies module by
// module, through the batch groups of its own copies (Impl::groupOrder), so a stretch with a batching module has
// units of at most eight voices, the same number for every thread. Each unit is first offered to one thread (unit
// u to thread u mod N, so that the low voices a keyboard sounds first spread over the threads); a thread done with
// its own takes units not yet started once their thread is a unit behind, so a thread the system does not schedule
// holds nothing up, and a unit's voices stay in one cache from block to block otherwise.
// What a voice tells the modules outside it (output-state reports) and the trace lines of its copies wait until
// the stretch has run, and are then handed on in run order: the order one thread gives them. The output sums run
// after the voices, split by frames, in voice order.
//
// The calling thread waits for the other threads at the end of a stretch on an atomic count, spinning, then
// yielding; workers wait for the next stretch the same way and, after a while with nothing, in a futex wait, which
// the calling thread wakes with one call. Nothing else in a stretch allocates, locks or waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "run/scheduler_impl.h"

namespace vx::host {

class VoiceThreads {
public:
    // Plans for count threads and starts count - 1 workers beside the calling thread; throws HostError (Io) when
    // the system cannot. With `startWorkers` false none starts here (startWorkers() does, later).
    VoiceThreads(Scheduler::Impl& scheduler, int count, bool startWorkers = true);
    ~VoiceThreads();
    VoiceThreads(const VoiceThreads&) = delete;
    VoiceThreads& operator=(const VoiceThreads&) = delete;

    int count() const { return count_; }
    // Starts the count() - 1 workers not yet started; throws HostError (Io) when the system cannot (those started
    // stay). Not on the thread that renders, but it may run while that one renders: a worker is used only from
    // the first use() after it has started. Not beside another startWorkers(), raisePriority() or the destructor.
    void startWorkers();
    // Every module of the piece [begin, end), as Impl::runNode in run order would.
    void runPiece(int64_t begin, int64_t end);
    // Impl::sumOutputs over [0, frames), cut into ranges of frames.
    void sumOutputs(int32_t frames);
    // SCHED_FIFO at `priority` for every worker; answers "" or why not.
    std::string raisePriority(int priority);
    // From the next block on, the voices run on the first `threads` of the count() (1: the scheduler's own path on
    // the calling thread), or on as many as have started; the others sleep until wanted. No thread starts or stops, nothing allocates: a host may
    // change it between any two blocks, on the calling thread.
    void use(int threads);
    int inUse() const { return inUse_.load(std::memory_order_relaxed); }
    // Blocks that come at a steady pace (a JACK period; 0: none): a worker idle after a block sleeps until shortly
    // before the next is due and spins for it, so that the caller finds it awake. Waking a worker from its futex
    // can take as long as the voices' work of a small period.
    void setPace(std::chrono::nanoseconds period) { pace_.store(period.count(), std::memory_order_relaxed); }

private:
    struct alignas(64) Unit {
        std::atomic<uint64_t> claimed{0}; // the last round that claimed it
        int32_t first = 0, end = 0;       // voices of a stretch, or frames of the sums
        bool handsOn = false;             // ran leaving reports or trace lines to hand on
    };
    // A source of an output channel summing several: the ref-th of the channel's.
    struct SumSource {
        int32_t channel, ref, node, pin;
    };
    struct Stretch {
        bool sums = false; // the output sums (sums_), not a stretch of the run order
        std::vector<int32_t> nodes;                // in run order
        std::vector<std::vector<int32_t>> byVoice; // voice stretches: each voice's nodes, in run order
        std::unique_ptr<Unit[]> units;
        int32_t unitSpace = 0; // the length of units (the sums use fewer in a short piece)
        // Each unit's nodes in run order, as plan entries: a node, or -1 - the index of one of its batch groups.
        std::vector<std::vector<int32_t>> unitPlans;
        std::vector<std::vector<int32_t>> unitNodes; // each unit's nodes, in run order
        std::vector<std::vector<SumSource>> unitSums; // each unit's sources of summed channels
        std::vector<std::vector<Scheduler::Impl::BatchGroup>> unitGroups;
        int32_t unitCount = 0;
    };
    // A trace sink gathering a node's lines until they are handed on.
    struct Buffer : TraceSink {
        std::string text;
        void write(const char* data, std::size_t size) override { text.append(data, size); }
    };

    void plan();
    // Reports for modules outside the voice held, trace lines buffered (threads), or both straight on (one thread).
    void holdForThreads(bool hold);
    void stopWorkers();
    void work(int thread);
    // Runs the units of `round` it can claim, its own first; answers how many.
    int32_t runUnits(int thread, uint64_t round);
    void runUnit(Stretch& stretch, int32_t unit, int64_t begin, int64_t end);
    void runStretch(Stretch& stretch, int64_t begin, int64_t end);
    // Runs `job` on every thread, this one included, until each of its units has run.
    void runRound(Stretch& job, int64_t begin, int64_t end);
    void handOn(const Stretch& stretch);
    void planSums();
    void markPassedBy(const std::vector<SumSource>& sources);

    Scheduler::Impl& s_;
    int count_;
    std::vector<Stretch> stretches_;
    Stretch sums_;
    std::vector<SumSource> looseSums_; // sources outside the voice stretches, marked on the calling thread
    std::vector<std::unique_ptr<Buffer>> buffers_;
    std::vector<std::unique_ptr<TraceWriter>> writers_;

    // The round in progress, written before `round_` moves on; a thread that read them late claims nothing.
    std::atomic<Stretch*> job_{nullptr};
    std::atomic<int64_t> begin_{0}, end_{0};
    std::atomic<int32_t> unitCount_{0}; // the sums' count changes with the piece's length
    std::atomic<uint32_t> floatMode_{0}; // the calling thread's MXCSR
    std::atomic<int> stride_{0};         // the threads in use when the round began
    std::atomic<int> inUse_{0};
    std::atomic<int64_t> pace_{0};       // ns
    alignas(64) std::atomic<uint64_t> round_{0};
    alignas(64) std::atomic<int32_t> remaining_{0}; // units of the round not yet run
    alignas(64) std::atomic<int32_t> sleepers_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> workers_; // room for count_ - 1 from the start: started on another thread, never moved
    std::atomic<int> started_{0};     // the workers started so far
};

} // namespace vx::host
