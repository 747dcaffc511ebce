// A patch built into running instances, and the block scheduler that renders it.
//
// Blocks are [k * blockSize, min((k + 1) * blockSize, length)). Each block runs every module after the modules
// that feed it; a module's block is split at each of its notification clocks, and its installed routine is
// called on the pieces. Nothing is allocated per block once the engine is built.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "module_locator.h"
#include "patch.h"
#include "trace_writer.h"

namespace vx::host {

struct RenderOverrides {
    std::optional<double> sampleRate;
    std::optional<int32_t> blockSize;
    std::optional<int64_t> length;
};

class Engine {
public:
    // Loads the libraries, creates and opens the instances and checks every pin setting and connection against
    // the modules' descriptions; throws HostError naming the place in the patch file.
    Engine(const PatchSpec& patch, const ModuleLocator& locator, const RenderOverrides& overrides = {},
           TraceWriter* trace = nullptr);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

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
