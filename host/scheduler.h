// The block scheduler: runs a bound patch block by block.
//
// Blocks are [k * blockSize, min((k + 1) * blockSize, length)). Each block runs every module after the modules
// that feed it; a module's block is split at each of its notification clocks, and its installed routine is
// called on the pieces. Nothing is allocated per block once the scheduler is built.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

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

    // Renders the whole patch; `sink` receives each block's output channels (channelCount pointers, `frames`
    // samples each). `progress`, when given, is told the clock reached after each block.
    using BlockSink = std::function<void(const float* const* channels, int32_t frames)>;
    void render(const BlockSink& sink, const std::function<void(int32_t clock)>& progress = {});
    // Renders the next block only; answers false once the whole length has been rendered.
    bool renderBlock(const BlockSink& sink);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace vx::host
