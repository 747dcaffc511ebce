// Plays a scheduler's fixed blocks into periods of any length, as an audio callback asks for them: blocks are
// rendered into a FIFO per channel until the period is there, each with the MIDI events that fall in it, and the
// period is then handed out. A period that is not a multiple of the block adds at most one block of latency.
// Everything is allocated on construction; rendering and handing out allocate nothing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "run/scheduler.h"

namespace vx::host {

class PeriodFifo {
public:
    // `longestPeriod` frames at most are asked for at once.
    PeriodFifo(Scheduler& scheduler, int32_t longestPeriod);
    PeriodFifo(const PeriodFifo&) = delete;
    PeriodFifo& operator=(const PeriodFifo&) = delete;

    // Gives `events` (each clock a frame into the period about to be filled, ascending) the scheduler's clocks, so
    // that each acts latency() frames after its own frame is handed out. A message acts no earlier than the
    // scheduler's clock, and the frames waiting were rendered before it came: so every message waits the most
    // frames ever waiting at a period's start (0 while every period is a multiple of the block, else below a
    // block). That only grows, so no message overtakes another.
    void stamp(std::span<MidiEvent> events);
    int32_t latency() const { return latency_; }
    // Renders blocks until `frames` frames are waiting; `events` (by clock) go to the block their clock falls in,
    // one before it acts at its start. Past the scheduler's length the rest is silence.
    void fill(int32_t frames, std::span<const MidiEvent> events);
    // The frames waiting on channel `c`, oldest first.
    const float* channel(int c) const { return fifo_[static_cast<std::size_t>(c)].data(); }
    // Drops the `frames` oldest frames (handed out).
    void consume(int32_t frames);
    // The frames waiting: the clock of the next frame out is the scheduler's clock less this.
    int32_t waiting() const { return count_; }

private:
    Scheduler& scheduler_;
    std::vector<std::vector<float>> fifo_;
    int32_t count_ = 0;
    int32_t latency_ = 0;
    Scheduler::BlockSink sink_;
};

} // namespace vx::host
