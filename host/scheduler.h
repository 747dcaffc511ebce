// The block scheduler: runs a bound patch block by block.
//
// Blocks are [k * blockSize, min((k + 1) * blockSize, length)). Each block runs every module after the modules
// that feed it; a module's block is split at each of its notification clocks, and its installed routine is
// called on the pieces. Nothing is allocated per block once the scheduler is built.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <span>

#include "patch_binding.h"
#include "trace_writer.h"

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
    int32_t length() const;
    int channelCount() const;
    const std::vector<std::string>& warnings() const;

    // Renders the whole patch; `sink` receives each block's output channels (channelCount pointers, `frames`
    // samples each). `progress`, when given, is told the clock reached after each block.
    using BlockSink = std::function<void(const float* const* channels, int32_t frames)>;
    void render(const BlockSink& sink, const std::function<void(int32_t clock)>& progress = {});
    // Renders the next block only; answers false once the whole length has been rendered. `events` are the MIDI
    // messages for the patch's MIDI section whose clocks fall in the block, ascending (one before the block acts
    // at its first sample); without a MIDI section they are ignored.
    bool renderBlock(const BlockSink& sink, std::span<const MidiEvent> events = {});
    // Before rendering: MIDI messages of a file for the MIDI section, merged with the patch's own by clock (the
    // patch's first at one clock), and a clock at which every held note is released (the file's end). Taken by
    // value: a file's millions of messages are moved in, not copied.
    void scheduleEvents(std::vector<MidiEvent> events, std::optional<int32_t> releaseAllAt = std::nullopt);
    // The bound MIDI section (null without one): a host playing the patch may change the gate's attack and release
    // as it runs (from the next note, the next release on); note-on settings go through setNoteSetting.
    BoundMidi* midiSection();
    // Sets note-on setting `setting` (in the section's "on_note" order) of every voice to the list item `listValue`:
    // voices that sound take it at `clock`, the others with their next note.
    void setNoteSetting(std::size_t setting, int16_t listValue, int32_t clock);
    // Moves controller `index` of the MIDI section to `volts` from `clock` on, as a message of it would (smoothed).
    void setControllerVolts(std::size_t index, double volts, int32_t clock);
    // The clock of the next block's first sample.
    int32_t clock() const;
    // With a MIDI section: releases every held note at `clock` (the end of a file), and answers when the last
    // release then under way ends (0 when every voice is already silent).
    int32_t releaseAll(int32_t clock);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace vx::host
