/*
 * Turns the scheduler's blocks into periods of any length through one float buffer per channel.
 * For each period the calls go stamp, fill, read the channels, consume. Frames left over stay at
 * the front of the buffers, and their count both delays the next events and tells fill how much is
 * already rendered.
 */
#include "live/period_fifo.h"

#include <algorithm>

namespace vx::host {

// A block is only started while fewer than longestPeriod frames wait, so the period plus one block
// is the most a buffer ever holds.
PeriodFifo::PeriodFifo(Scheduler& scheduler, int32_t longestPeriod)
    : scheduler_(scheduler),
      fifo_(static_cast<std::size_t>(scheduler.channelCount()),
            std::vector<float>(static_cast<std::size_t>(longestPeriod) + static_cast<std::size_t>(scheduler.blockSize()))) {
    sink_ = [this](const float* const* channels, int32_t frames) {
        for (std::size_t c = 0; c < fifo_.size(); ++c) std::copy_n(channels[c], frames, fifo_[c].data() + count_);
        count_ += frames;
    };
}

void PeriodFifo::stamp(std::span<MidiEvent> events) {
    latency_ = std::max(latency_, count_);
    // With blocks of 64 and periods of 100, the first period renders 128 frames and leaves 28. The
    // second then starts at 128 - 28 + 28 = 128: its frame 0, due at clock 100, acts 28 frames
    // late.
    const int64_t first = scheduler_.clock() - count_ + latency_; // the clock of the period's first frame, delayed
    for (MidiEvent& event : events) event.clock += first;
}

void PeriodFifo::fill(int32_t frames, std::span<const MidiEvent> events) {
    std::size_t used = 0;
    while (count_ < frames) {
        const int64_t end = int64_t{scheduler_.clock()} + scheduler_.blockSize();
        std::size_t count = 0;
        while (used + count < events.size() && events[used + count].clock < end) ++count;
        if (!scheduler_.renderBlock(sink_, events.subspan(used, count))) {
            // The scheduler has run its whole length: silence, rather than a callback that never returns.
            for (std::vector<float>& channel : fifo_) std::fill(channel.begin() + count_, channel.begin() + frames, 0.0f);
            count_ = frames;
            return;
        }
        used += count;
    }
}

void PeriodFifo::consume(int32_t frames) {
    for (std::vector<float>& channel : fifo_) std::copy(channel.begin() + frames, channel.begin() + count_, channel.begin());
    count_ -= frames;
}

} // namespace vx::host
