// The block scheduler: runs a bound patch block by block.
//
// Blocks are [k * blockSize, min((k + 1) * blockSize, length)), on the host's 64-bit clock (from
// RenderOverrides::startClock, 0 but in tests); modules are given it modulo 2^31 (vx_abi.h). Each block runs every module after the modules
// that feed it; a module's block is split at each of its notification clocks, and its installed routine is
// called on the pieces. Nothing is allocated per block once the scheduler is built.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <span>
#include <string>

#include "patch/patch_binding.h"
#include "files/trace_writer.h"

namespace vx::host {

class Scheduler {
public:
    // Gives every instance its rate, block size and buffers and opens them in run order.
    explicit Scheduler(BoundPatch patch, TraceWriter* trace = nullptr);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    double sampleRate() const;
    int32_t blockSize() const;
    int64_t length() const;
    int channelCount() const;
    const std::vector<std::string>& warnings() const;

    // Renders the whole patch; `sink` receives each block's output channels (channelCount pointers, `frames`
    // samples each). `progress`, when given, is told the frames rendered after each block.
    using BlockSink = std::function<void(const float* const* channels, int32_t frames)>;
    void render(const BlockSink& sink, const std::function<void(int64_t frames)>& progress = {});
    // Renders the next block only; answers false once the whole length has been rendered. `events` are the MIDI
    // messages for the patch's MIDI section whose clocks fall in the block, ascending (one before the block acts
    // at its first sample); without a MIDI section they are ignored.
    bool renderBlock(const BlockSink& sink, std::span<const MidiEvent> events = {});
    // Before rendering: MIDI messages of a file for the MIDI section, merged with the patch's own by clock (the
    // patch's first at one clock), and a clock at which every held note is released (the file's end); these
    // clocks count from the session's first sample, as the patch's do. Taken by value: a file's millions of messages
    // are moved in, not copied.
    void scheduleEvents(std::vector<MidiEvent> events, std::optional<int64_t> releaseAllAt = std::nullopt);
    // The bound MIDI section (null without one): a host playing the patch may change its envelopes' times, levels
    // and shapes, the glide, the bend range and the controllers' note tracking as it runs (each from the next note,
    // stage or message on); note-on settings go through setNoteSetting. Look settings up by name
    // (BoundMidi::noteSetting, ::controller, ::envelope).
    BoundMidi* midiSection();
    // Sets note-on setting `setting` (BoundMidi::noteSetting) of every voice to the list item `listValue`:
    // voices that sound take it at `clock`, the others with their next note.
    void setNoteSetting(std::size_t setting, int16_t listValue, int64_t clock);
    // Moves controller `index` (BoundMidi::controller) of the MIDI section to `volts` from `clock` on, as a message
    // of it would (smoothed), or over `samples` when given (0: at once).
    void setControllerVolts(std::size_t index, double volts, int64_t clock, int32_t samples = -1);
    // The clock of the next block's first sample.
    int64_t clock() const;
    // With a MIDI section: releases every held note at `clock` (the end of a file), and answers when the last
    // release then under way ends (0 when every voice is already silent).
    int64_t releaseAll(int64_t clock);

    // Runs the MIDI section's voice copies on `count` threads (the calling one and count - 1 workers started
    // here; 1: none), the samples and the trace unchanged whatever the count. Before the first block. With
    // `startWorkers` false the workers start only at startThreadWorkers() and until then the voices run on the
    // calling thread alone.
    void setThreads(int count, bool startWorkers = true);
    int threads() const;
    // Starts the workers setThreads left unstarted, on a thread other than the one rendering (a plug-in's worker
    // thread) and while it renders; useThreads takes them from its next call on. Throws HostError (Io) when the
    // system cannot start them (those started stay usable).
    void startThreadWorkers();
    // Puts the workers at real-time priority `priority` (SCHED_FIFO); answers why not when the system refuses.
    std::string raiseThreadPriority(int priority);
    // Of the threads setThreads started, the voices run on the first `count` from the next block on (1: as without
    // threads); none starts or stops and nothing allocates, so a plug-in may change it as it plays.
    void useThreads(int count);
    // Blocks come every `seconds` (a JACK period): the workers wake just before each is due (0: when woken).
    void paceThreads(double seconds);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace vx::host
